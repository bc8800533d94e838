#pragma once
// Lookups in the session client's cached layout and terminal records, under its lock and without
// a request: which terminal a pane shows, that terminal's record, and the folder a pane works in.
// The layout reads and writes hand what the server gave them to the cache first, so the lookups
// see the newest layout this client has seen.

#include <optional>
#include <string>
#include <string_view>

#include "wexel/client.h"

namespace olva::wexel {

/// The terminal the pane shows; none when it shows a new chat; `Layout` `NoPane` when no pane of
/// the cached layout has the id (the first tab holding it answers).
std::expected<std::optional<std::string>, WexelClientError> pane_terminal(const WexelClient& client,
                                                                          std::string_view pane_id);

/// The record of the terminal the pane shows: `Layout` `NoPane` for an unknown pane, `NoProgram`
/// for a pane showing a new chat, `NoRecord` when the client has not heard of its terminal yet.
std::expected<Terminal, WexelClientError> pane_terminal_record(const WexelClient& client, std::string_view pane_id);

/// What the pane's entry of the session model says of its folders.
struct PaneFolders {
  std::optional<std::string> foreground_cwd;  // the foreground process's folder, when reported
  std::optional<std::string> cwd;             // where the pane's terminal was started
  std::optional<std::string> folder;          // the folder its layout names (a new chat's, else its space's)
};

/// The pane's folders from the cache; none when no pane has the id.
std::optional<PaneFolders> cached_pane_folders(const WexelClient& client, std::string_view pane_id);

/// The folder the pane's program works in: the foreground folder, else where its terminal
/// started, else the layout's; an empty text counts as none.
std::optional<std::string> pane_folder(const WexelClient& client, std::string_view pane_id);

}  // namespace olva::wexel
