#include "core/pane/channel/pane_helpers.h"

#include "base/text.h"

namespace olva::core::pane {

using K = protocol::PaneKind;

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
  return PANE_KINDS[kIndex[value < kIndex.size() ? value : 0]];
}

std::string_view pane_kind_name(protocol::PaneKind kind) { return pane_kind_entry(kind).name; }

std::optional<std::string_view> pane_kind_program(protocol::PaneKind kind) { return pane_kind_entry(kind).program; }

std::optional<std::string> rebase_path(std::string_view path, std::string_view old_root, std::string_view new_root) {
  if (path == old_root) return std::string(new_root);
  if (path.size() > old_root.size() && path.starts_with(old_root) && path[old_root.size()] == '/')
    return std::string(new_root) + "/" + std::string(path.substr(old_root.size() + 1));
  return std::nullopt;
}

void push_sample(std::vector<double>& samples, double value) {
  constexpr std::size_t kKept = 60;
  samples.push_back(value);
  if (samples.size() > kKept) samples.erase(samples.begin(), samples.end() - kKept);
}

bool adapter_authorization_matches(const AdapterIdentity& saved, const AdapterIdentity& declared) {
  if (saved.command != declared.command) return false;
  if (!declared.package) return true;
  return saved.package && *saved.package == *declared.package;
}

std::vector<std::string> socket_names(std::string_view listing) {
  std::vector<std::string> out;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view{} : listing.substr(nl + 1);
    std::string_view trimmed = base::trim_unicode_space(line);
    if (trimmed.ends_with(".sock")) out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace olva::core::pane
