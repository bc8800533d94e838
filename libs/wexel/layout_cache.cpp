/*
 * Finds a pane in the client's session view and reads its terminal or folders from there.
 * find_cached_pane does the walk for both inspect callbacks; pane_terminal_record builds on
 * pane_terminal, and pane_folder on cached_pane_folders. What leaves a callback is copied out,
 * because the pointers found inside point into the view.
 */
#include "wexel/layout_cache.h"

namespace olva::wexel {

namespace {

// The first pane with the id (spaces, tabs, then depth first) and its space.
struct Found {
  const LayoutPane* pane = nullptr;
  const Space* space = nullptr;
};

// Both pointers are set or both are null, so a caller that has checked pane may use space. They
// borrow from the view and must not outlive the callback that received it.
Found find_cached_pane(const SessionView& view, std::string_view pane_id) {
  if (!view.layout) return {};
  for (const Space& space : view.layout->first.spaces)
    for (const Tab& tab : space.tabs)
      if (const LayoutPane* pane = find_pane_leaf(tab.root, pane_id)) return {pane, &space};
  return {};
}

std::optional<std::string> non_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::expected<std::optional<std::string>, WexelClientError> pane_terminal(const WexelClient& client,
                                                                          std::string_view pane_id) {
  return client.inspect([&](const SessionView& view) -> std::expected<std::optional<std::string>, WexelClientError> {
    Found found = find_cached_pane(view, pane_id);
    if (!found.pane) return std::unexpected(WexelClientError::from_layout(LayoutEditError::no_pane(pane_id)));
    if (const auto* running = std::get_if<shows::Running>(&found.pane->shows)) return running->terminal;
    return std::nullopt;
  });
}

std::expected<Terminal, WexelClientError> pane_terminal_record(const WexelClient& client, std::string_view pane_id) {
  auto terminal = pane_terminal(client, pane_id);
  if (!terminal) return std::unexpected(std::move(terminal.error()));
  // The outer result was the pane lookup; an empty inner optional means a pane showing a new chat,
  // which has no terminal to look up.
  if (!*terminal) return std::unexpected(WexelClientError::no_program());
  // A second look: the layout and the records may have moved on since the first.
  auto record = client.terminal_record(**terminal);
  if (!record) return std::unexpected(WexelClientError::no_record(**terminal));
  return std::move(*record);
}

std::optional<PaneFolders> cached_pane_folders(const WexelClient& client, std::string_view pane_id) {
  return client.inspect([&](const SessionView& view) -> std::optional<PaneFolders> {
    Found found = find_cached_pane(view, pane_id);
    if (!found.pane) return std::nullopt;
    PaneFolders out;
    if (const auto* running = std::get_if<shows::Running>(&found.pane->shows)) {
      // A terminal without a record leaves both cwd fields empty, and the space's folder below
      // still fills in.
      if (auto it = view.terminals.find(running->terminal); it != view.terminals.end()) {
        if (it->second.foreground) out.foreground_cwd = non_empty(it->second.foreground->cwd);
        out.cwd = non_empty(it->second.cwd);
      }
    } else if (const auto* fresh = std::get_if<shows::NewChat>(&found.pane->shows)) {
      out.folder = fresh->folder;
    }
    if (!out.folder) out.folder = found.space->folder;
    return out;
  });
}

std::optional<std::string> pane_folder(const WexelClient& client, std::string_view pane_id) {
  auto folders = cached_pane_folders(client, pane_id);
  if (!folders) return std::nullopt;
  // The folder is copied from the layout unfiltered, unlike the two cwd texts, so the empty check
  // still matters here.
  for (const auto* f : {&folders->foreground_cwd, &folders->cwd, &folders->folder})
    if (*f && !(*f)->empty()) return **f;
  return std::nullopt;
}

}  // namespace olva::wexel
