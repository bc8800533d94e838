#pragma once
// Small helpers shared by the command grammars and their record readers.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/commands/records.h"
#include "cli/grammar/command.h"
#include "cli/grammar/matches.h"

namespace olva::cli {

using grammar::Arg;
using grammar::ArgGroup;
using grammar::Command;
using grammar::Matches;
template <class T>
using ParseResult = grammar::ParseResult<T>;

/// Adds subcommands whose arguments their owning subsystem has not added yet: each takes any words.
void add_unbuilt_subcommands(Command& cmd, std::initializer_list<std::string_view> names,
                             std::initializer_list<std::string_view> hidden = {});
/// Lets a command whose arguments belong to a subsystem not built yet take any words.
void add_unbuilt_args(Command& cmd);
/// The chosen subcommand names and the words given below an unbuilt command.
Unbuilt read_unbuilt(const Matches& m);
/// As `read_unbuilt` for a command whose subcommand is required.
ParseResult<Unbuilt> read_unbuilt_subcommand(const Matches& m);
/// The chosen subcommand, read only when it is one of `names`.
std::optional<Unbuilt> read_unbuilt_optional(const Matches& m, bool (*is_subcommand)(std::string_view));

/// A subcommand with its one-line summary.
Command leaf_command(std::string name, std::string about);
/// A subcommand with its one-line summary and its one argument.
Command leaf_command(std::string name, std::string about, Arg only);

/// A plain text option `--<long> <VALUE>`.
Arg text_option(std::string id, std::string long_name, std::string value_name, std::string help = {});
/// A flag `--<long>`.
Arg flag_option(std::string id, std::string long_name, std::string help = {});

}  // namespace olva::cli
