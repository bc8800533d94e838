#pragma once
// The command-line grammar as data: commands, their arguments and argument groups. The parser
// (parser.h) matches a command line against it; help.h renders its help pages and usage lines.

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace olva::cli::grammar {

/// What an argument does when it occurs.
enum class ArgAction {
  set,      // takes values (one, zero-or-one, or several per occurrence)
  flag,     // takes no value; true when given, false otherwise
  version,  // prints the program's version and ends
};

/// Checks one typed value; returns the reason it is refused, or nothing when it is fine.
using ValueCheck = std::function<std::optional<std::string>(std::string_view)>;

/// One argument: a positional, or an option with a long and/or short name, or a flag.
struct Arg {
  std::string id;
  ArgAction action = ArgAction::set;
  bool positional = false;
  std::string long_name;
  char short_name = 0;
  std::vector<char> visible_short_aliases;
  std::string value_name;
  std::string help;
  std::string long_help;
  bool required = false;
  bool hidden = false;
  bool global = false;
  bool multiple = false;  // may occur several times, values add up
  bool check_utf8 = true;  // paths are taken as raw bytes
  bool non_empty = false;  // an empty value counts as no value
  std::size_t min_values = 1;  // per occurrence; 0 for an option that may be given without a value
  std::size_t max_values = 1;
  std::optional<std::string> default_value;
  std::optional<std::string> default_missing_value;
  std::vector<std::string> possible_values;
  ValueCheck check;
  std::string type_name = "String";  // what the readers take the value as
  std::vector<std::string> conflicts;
  std::vector<std::string> requires_;
  std::vector<std::string> required_unless;  // required unless one of these is given
  bool rest = false;  // takes every remaining word as typed, options included
  bool last = false;  // a positional that takes only the words after `--`
  std::string env;  // read from this environment variable when not on the command line

  static Arg flag(std::string id);
  static Arg option(std::string id);
  static Arg positional_arg(std::string id);
  static Arg version_flag(std::string id);

  Arg& long_opt(std::string name);
  Arg& short_opt(char c);
  Arg& visible_short_alias(char c);
  Arg& value(std::string name);
  Arg& about(std::string text);
  Arg& long_about(std::string text);
  Arg& require(bool yes = true);
  Arg& hide(bool yes = true);
  Arg& make_global(bool yes = true);
  Arg& optional_value(std::string missing = {});  // zero or one value; `missing` when given bare
  Arg& many(std::size_t min = 1, std::size_t max = std::numeric_limits<std::size_t>::max());
  Arg& repeatable();
  Arg& default_to(std::string value);
  Arg& choices(std::vector<std::string> values, std::string type = {});
  Arg& checked_by(ValueCheck c, std::string type);
  Arg& raw_path();
  Arg& conflicts_with(std::string id);
  Arg& conflicts_with_all(std::vector<std::string> ids);
  Arg& requires_arg(std::string id);
  Arg& required_unless_given(std::string id);
  /// A positional that takes every remaining word, options included.
  Arg& take_rest();
  /// A positional that takes only the words after `--`, and all of them, as typed.
  Arg& after_double_dash();
  /// Its value comes from this environment variable when the command line does not give one.
  Arg& from_env(std::string name);

  bool takes_value() const { return action == ArgAction::set; }
  /// The argument as a person writes it: "--name <VALUE>", "-n", "<ID>", "[NAME]", "--split [<SIDE>]".
  std::string display() const;
  /// The name shown as the value placeholder.
  std::string placeholder() const;
};

/// A named set of arguments: a record's members, or a set of which at most one may be given.
struct ArgGroup {
  std::string id;
  std::vector<std::string> members;
  bool multiple = true;
  bool required = false;

  ArgGroup(std::string id_, std::vector<std::string> members_ = {}, bool multiple_ = true)
      : id(std::move(id_)), members(std::move(members_)), multiple(multiple_) {}
};

/// A command: its texts, arguments, groups, subcommands and parser settings.
struct Command {
  std::string name;
  std::string about_text;
  std::string long_about_text;
  std::string after_help_text;
  std::string after_long_help_text;  // closes the long help (`--help`) only
  std::string version_text;
  std::vector<Arg> args;
  std::vector<ArgGroup> groups;
  std::vector<Command> subcommands;
  bool hidden = false;
  bool subcommand_required = false;
  bool help_when_bare = false;
  bool args_exclude_subcommands = false;
  bool help_subcommand = true;

  explicit Command(std::string name_ = {}) : name(std::move(name_)) {}

  Command& about(std::string text);
  Command& long_about(std::string text);
  Command& after_help(std::string text);
  Command& after_long_help(std::string text);
  Command& version(std::string text);
  Command& arg(Arg a);
  Command& group(ArgGroup g);
  /// Adds `id` to the group named `group_id`, creating the group when it does not exist yet.
  Command& add_to_group(const std::string& group_id, const std::string& id);
  Command& subcommand(Command c);
  Command& hide(bool yes = true);
  /// A subcommand must be named; with nothing after the command, its help is shown instead.
  Command& require_subcommand_with_help();
  Command& require_subcommand();
  Command& exclude_subcommands_after_args();

  const Arg* find_arg(std::string_view id) const;
  const Arg* find_long(std::string_view name) const;
  const Arg* find_short(char c) const;
  const Command* find_subcommand(std::string_view name) const;
  const ArgGroup* find_group(std::string_view id) const;
  bool has_visible_subcommands() const;
  bool has_positionals() const;
};

}  // namespace olva::cli::grammar
