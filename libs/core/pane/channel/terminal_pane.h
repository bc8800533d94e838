#pragma once
// What the pane server needs of the terminal-session client: the id of the pane whose terminal
// runs this process. The terminal-session server gives each terminal it runs `WX_TERMINAL_ID`.

#include <optional>
#include <string>

namespace olva::core::pane {

/// The pane id of the terminal running this process; none outside a pane's terminal.
std::optional<std::string> terminal_pane_id();

}  // namespace olva::core::pane
