#pragma once
// The root command `olva`: its chat options, version and help texts, and the record `Cli`.

#include <filesystem>
#include <optional>
#include <vector>
#include <string>

#include "cli/commands/records.h"
#include "cli/commands/support.h"

namespace olva::cli {

/// The root command-line record: the chat options and the optional top-level command.
struct Cli {
  std::optional<std::string> agent;
  std::optional<std::string> connection;
  bool private_ = false;
  std::optional<std::string> model;
  std::optional<std::string> mode;
  std::optional<std::string> effort;
  bool no_images = false;
  std::optional<std::string> ssh;
  std::optional<std::string> dir;
  MaybeValue<std::string> carry_on;
  std::optional<std::filesystem::path> pending_messages;
  MaybeValue<std::string> print;
  bool allow = false;
  bool json = false;
  std::optional<SplitSide> split;
  std::optional<Commands> command;
};

/// Adds the options of `Cli`, the top-level commands, the version, settings and help texts.
Command build_root_command(Command root);

/// The same root for parsing one command line, built only as far as that line can reach: when its
/// first word names a top-level command, only that one (the root's options close the subcommands,
/// so none other can follow), and when it asks for the version first, none (the parse ends there).
/// A line parsed with it gives exactly what the whole root gives.
Command build_root_command_for(Command root, const std::vector<std::string>& args);

/// Reads `Cli` from the parse result, field by field, then the chosen command's record.
ParseResult<Cli> read_cli(const Matches& m);

}  // namespace olva::cli
