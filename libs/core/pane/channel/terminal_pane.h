#pragma once
// What the pane server needs of the terminal-session client: the id of the pane whose terminal
// runs this process and the session it belongs to. The terminal-session server gives each terminal
// it runs `WX_TERMINAL_ID`.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace olva::core::pane {

/// The pane id of the terminal running this process; none outside a pane's terminal.
std::optional<std::string> terminal_pane_id();

/// The terminal session this process uses: `OLVA_WEXEL_SESSION`, else `WX_SESSION` ("default"
/// when unset) inside a session terminal, else "olva"; a name unusable as a folder name is "olva".
std::string terminal_session_name();

/// The endpoint of a pane on this computer: the panes folder, the session folder (not for ids
/// that begin with "local-"), and the id with everything but ASCII letters, digits, '_' and '-'
/// turned into '-', followed by ".sock".
std::filesystem::path pane_endpoint_path(std::string_view pane_id);

}  // namespace olva::core::pane
