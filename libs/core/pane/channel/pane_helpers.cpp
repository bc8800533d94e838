/*
 * Holds a fixed catalogue of pane kinds and a handful of stateless helpers. Name and program
 * lookups both go through pane_kind_entry, which turns a kind's numeric value into a catalogue row
 * by way of an index table. The remaining functions work only on their arguments; just push_sample
 * changes one, the caller's vector. Address normalisation tests its cases in a fixed order, and
 * the first match decides the result.
 */
#include "core/pane/channel/pane_helpers.h"

#include "base/loopback.h"
#include "base/text.h"

namespace olva::core::pane {

using K = protocol::PaneKind;

// Row order is independent of the enum's numbering, so moving a row means updating kIndex too.
const std::array<PaneKindEntry, 8> PANE_KINDS = {{
    {K::new_chat, "new chat", "Chat", "home_chat", {}, 0, std::nullopt, std::nullopt},
    {K::chat, "chat", "Chat", "", {}, 2, K::chat, "chat"},
    {K::files, "files", "Files", "home_files", {"files"}, 0, K::files, "files"},
    {K::terminal, "terminal", "Terminal", "launcher_terminal", {}, 0, K::terminal, "shell"},
    {K::browser, "browser", "Browser", "launcher_browser", {"browser"}, 1, K::browser, "browser"},
    {K::machine, "machine", "Machine status", "launcher_machine", {"machine"}, 1, K::machine, "machine"},
    {K::remote_desktop, "remote desktop", "Remote desktop", "launcher_desktop", {"desktop"}, 1, K::remote_desktop,
     "desktop"},
    {K::mirror, "mirror", "Mirror", "", {}, 2, K::mirror, "mirror"},
}};

namespace {
// Kind value -> position in PANE_KINDS.
constexpr std::array<std::size_t, 8> kIndex = {0, 1, 4, 6, 5, 2, 7, 3};
}  // namespace

const PaneKindEntry& pane_kind_entry(protocol::PaneKind kind) {
  auto value = static_cast<std::size_t>(kind);
  // Value 2 reads position 4, the browser row; a value of 8 or more falls back to the new chat row
  // instead of reading past the table.
  return PANE_KINDS[kIndex[value < kIndex.size() ? value : 0]];
}

std::string_view pane_kind_name(protocol::PaneKind kind) { return pane_kind_entry(kind).name; }

std::optional<std::string_view> pane_kind_program(protocol::PaneKind kind) { return pane_kind_entry(kind).program; }

std::optional<std::string> rebase_path(std::string_view path, std::string_view old_root, std::string_view new_root) {
  if (path == old_root) return std::string(new_root);
  // The separator check keeps siblings out: with old root "/a/b", "/a/b/c" moves but "/a/bc" does
  // not.
  if (path.size() > old_root.size() && path.starts_with(old_root) && path[old_root.size()] == '/')
    return std::string(new_root) + "/" + std::string(path.substr(old_root.size() + 1));
  return std::nullopt;
}

void push_sample(std::vector<double>& samples, double value) {
  constexpr std::size_t kKept = 60;
  samples.push_back(value);
  // Drops the whole excess from the front, so an overlong vector shrinks to 60 in one call.
  if (samples.size() > kKept) samples.erase(samples.begin(), samples.end() - kKept);
}

bool adapter_authorization_matches(const AdapterIdentity& saved, const AdapterIdentity& declared) {
  if (saved.command != declared.command) return false;
  // Without a declared package the command alone decides, even if the saved identity names one.
  if (!declared.package) return true;
  return saved.package && *saved.package == *declared.package;
}

std::vector<std::string> socket_names(std::string_view listing) {
  std::vector<std::string> out;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    // The last line needs its own case: npos + 1 wraps to 0, which would keep the same text and
    // loop forever.
    listing = nl == std::string_view::npos ? std::string_view{} : listing.substr(nl + 1);
    std::string_view trimmed = base::trim_unicode_space(line);
    if (trimmed.ends_with(".sock")) out.emplace_back(trimmed);
  }
  return out;
}

namespace {

bool is_port(std::string_view s) {
  // The five-character cap also keeps std::stoul within range.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  unsigned long port = std::stoul(std::string(s));
  return port >= 1 && port <= 65535;
}

/// True when typed text without a scheme ("localhost:5173/app", "[::1]:8080") names this computer.
bool names_loopback_host(std::string_view text) {
  // Cutting the path first stops a colon or bracket in it from being taken for the host's.
  std::string_view host = text.substr(0, text.find_first_of("/?#"));
  if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);  // unclosed: no host
  else host = host.substr(0, host.find(':'));
  return base::is_loopback_host(host);
}

}  // namespace

std::string normalise_browser_address(std::string_view text) {
  text = base::trim_ascii_space(text);
  if (text.empty()) return "about:blank";
  if (text.find("://") != std::string_view::npos || text.starts_with("about:")) return std::string(text);
  std::string_view port = text.starts_with(':') ? text.substr(1) : text;
  // Runs before the host test, since "8080" would otherwise be read as a host name.
  if (is_port(port)) return "http://localhost:" + std::string(port);
  return (names_loopback_host(text) ? "http://" : "https://") + std::string(text);
}

}  // namespace olva::core::pane
