/*
 * Maps a pane id to its socket path under the panes folder, with a folder level for the terminal
 * session taken from the environment.
 */
#include "core/pane/channel/terminal_pane.h"

#include <cstdlib>
#include <string_view>

#include "base/log/log.h"
#include "base/paths.h"

namespace olva::core::pane {

std::optional<std::string> terminal_pane_id() {
  const char* id = std::getenv("WX_TERMINAL_ID");
  if (!id || !*id) return std::nullopt;
  return std::string(id);
}

namespace {

// A session name must be usable as a folder name.
bool valid_session_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Unsigned, so UTF-8 bytes from 0x80 up do not compare as negative, below 0x20, where char is
  // signed.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

// OLVA_WEXEL_SESSION wins; WX_SESSION is consulted only when both the terminal id and socket
// variables give a value, with "default" standing in for it.
std::string terminal_session_name() {
  std::string name = "olva";
  if (auto v = base::env_var("OLVA_WEXEL_SESSION")) {
    name = *v;
  } else if (base::env_var("WX_TERMINAL_ID") && base::env_var("WX_TERMINAL_SOCKET")) {
    auto s = base::env_var("WX_SESSION");
    name = s ? *s : "default";
  }
  if (valid_session_name(name)) return name;
  OLVA_WARN("olva_core::pane", "the terminal session name cannot name a folder; using olva", {"session", name});
  return "olva";
}

std::filesystem::path pane_endpoint_path(std::string_view pane_id) {
  std::string name;
  name.reserve(pane_id.size() + 5);
  // One '-' per character that is not kept, however many bytes it takes: continuation bytes of a
  // character already replaced add nothing.
  for (char c : pane_id) {
    auto byte = static_cast<unsigned char>(c);
    // For "a.é" the dot and the lead byte C3 each add a dash and A9 is skipped, giving "a--.sock".
    if ((byte & 0xC0) == 0x80) continue;
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    name.push_back(kept ? c : '-');
  }
  name += ".sock";
  auto folder = base::panes_dir();
  // A "local-" id sits directly in the panes folder, so its path does not depend on the session.
  if (!pane_id.starts_with("local-")) folder /= terminal_session_name();
  return folder / name;
}

}  // namespace olva::core::pane
