#pragma once
// The ordered list of the 43 top-level commands: their grammar and the reading of the chosen one.

#include <optional>
#include <string_view>

#include "cli/commands/support.h"

namespace olva::cli {

/// Appends the 43 top-level commands to the root command, in the order of the list; with `only`,
/// just the command of that name (none when it names none).
Command build_top_level_commands(Command root, std::optional<std::string_view> only = std::nullopt);

/// Whether `name` is one of the 43.
bool is_top_level_command(std::string_view name);

/// Reads the chosen top-level command's record from its part of the parse result.
ParseResult<Commands> read_top_level_command(std::string_view name, const Matches& m);

}  // namespace olva::cli
