#pragma once
// Help pages and usage lines of a command. The layout is plain and stable: about, usage, commands,
// arguments, options, after-help.

#include <string>
#include <vector>

namespace olva::cli::grammar {

struct Arg;
struct Command;

/// "Usage: <path> [OPTIONS] <REQUIRED> [OPTIONAL] [COMMAND]" for the command at `path` ("olva config").
std::string usage_line(const Command& cmd, const std::string& path);

/// The help page; `long_form` for `--help` (long about and long help texts), else for `-h`.
/// `globals` are the global options of its ancestors, which it accepts too.
std::string help_page(const Command& cmd, const std::string& path, bool long_form,
                      const std::vector<const Arg*>& globals = {});

/// The page of the parser's own `help` subcommand of the command at `path` (`olva help help`).
std::string help_subcommand_page(const std::string& path);

}  // namespace olva::cli::grammar
