#pragma once
// The root command `olva`: its chat options, version and help texts, and the record `Cli`.

#include <filesystem>
#include <optional>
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

/// Reads `Cli` from the parse result, field by field, then the chosen command's record.
ParseResult<Cli> read_cli(const Matches& m);

}  // namespace olva::cli
