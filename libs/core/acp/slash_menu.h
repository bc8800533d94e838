#pragma once
// The command menu of a chat composer: while the composer's text is a slash and part of a command
// name, the agent's commands whose names begin with it. Pure: the composer keeps the selection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pane/protocol/frame.h"

namespace olva::core::acp {

/// The menu to show for one composer text.
struct SlashMenu {
  std::string query;                                    // the text after the slash, lowercased
  std::vector<pane::protocol::Command> matches;         // in the agent's order; never empty
  std::string completion;                               // "/<name> " of the selected match
  std::uint32_t selected = 0;                           // index into matches
};

/// The commands whose lowercased name begins with `query` (already lowercased), in list order.
std::vector<pane::protocol::Command> matching_commands(const std::vector<pane::protocol::Command>& commands,
                                                       std::string_view query);

/// The menu for `text`, or none when the text is not a slash followed by a name being typed
/// (any white space closes the menu) or no command matches. `index` wraps around the matches.
std::optional<SlashMenu> slash_menu(std::string_view text, std::vector<pane::protocol::Command> commands,
                                    std::uint32_t index);

}  // namespace olva::core::acp
