#pragma once
// Matches a command line against a grammar. Help and version requests come back as usage errors
// with a finished text (status 0, standard output); everything else refused is a usage error.

#include <string>
#include <vector>

#include "cli/grammar/matches.h"

namespace olva::cli::grammar {

struct Command;

/// Parses `args` (without the program name) against `root`; `bin_name` is shown in usage lines.
ParseResult<Matches> parse(const Command& root, const std::vector<std::string>& args, const std::string& bin_name);

/// Ties a reader's error to a command: its usage line and help flag, as a parse error would carry.
UsageError tie_to_command(UsageError e, const Command& cmd, const std::string& path);

}  // namespace olva::cli::grammar
