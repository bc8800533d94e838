#pragma once
// The parse result of one command: the values of its arguments and the chosen subcommand.
// Readers turn it into records; a reader's failure is a usage error with a plain message.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar/usage_error.h"

namespace olva::cli::grammar {

struct Command;

/// Where an argument's values came from.
enum class ValueSource { default_value, command_line, environment };

/// The values one argument received.
struct MatchedArg {
  std::string id;
  std::string type_name;
  ValueSource source = ValueSource::command_line;
  std::size_t occurrences = 0;
  std::size_t first_position = 0;  // index of its first token, to order conflict reports
  std::vector<std::string> values;
};

template <class T>
using ParseResult = std::expected<T, UsageError>;

/// The parse result of one command.
class Matches {
 public:
  Matches() = default;
  explicit Matches(const Command* cmd) : command_(cmd) {}

  /// True when the argument was given or has a default.
  bool contains(std::string_view id) const;
  /// True only when the argument was typed on the command line or taken from its environment variable.
  bool given(std::string_view id) const;

  /// Flag value; fails with the missing-required error when the parse holds none.
  ParseResult<bool> flag(std::string_view id) const;
  /// The single text value, when present.
  std::optional<std::string> text(std::string_view id) const;
  /// The single text value of a required argument; fails with the missing-required error.
  ParseResult<std::string> required_text(std::string_view id) const;
  /// Every value in command-line order (empty when absent).
  std::vector<std::string> list(std::string_view id) const;
  std::optional<std::uint64_t> u64(std::string_view id) const;
  ParseResult<std::uint64_t> required_u64(std::string_view id) const;
  /// A value read with a typed value reader of the grammar (`type_name` as declared there).
  std::optional<std::string> typed(std::string_view id, std::string_view type_name) const;

  /// The chosen subcommand's name and parse result, when one was named.
  std::optional<std::string_view> subcommand_name() const;
  const Matches* subcommand_matches() const;

  // Filled by the parser.
  MatchedArg& entry(const std::string& id, const std::string& type_name);
  const MatchedArg* find(std::string_view id) const;
  void set_subcommand(std::string name, Matches m);
  const std::vector<MatchedArg>& args() const { return args_; }
  const Command* command() const { return command_; }

 private:
  const MatchedArg* checked(std::string_view id, std::string_view type_name) const;

  const Command* command_ = nullptr;
  std::vector<MatchedArg> args_;
  std::string sub_name_;
  std::shared_ptr<Matches> sub_;
};

/// The reader failure for a value the grammar guarantees but the parse result lacks.
UsageError missing_argument_error(std::string_view id);
/// The reader failure when no subcommand was named.
UsageError missing_subcommand_error();
/// The reader failure for a subcommand name the reader does not know.
UsageError unrecognized_subcommand_error(std::string_view name);

}  // namespace olva::cli::grammar
