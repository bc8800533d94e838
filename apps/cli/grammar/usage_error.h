#pragma once
// A usage error of the command line and its report: the sentence of each kind, the similar-name
// tips, the usage line and the pointer to the help flag, with the stream and exit status it ends on.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace olva::cli::grammar {

/// The seventeen kinds of usage error.
enum class UsageErrorKind {
  invalid_value,
  unknown_argument,
  invalid_subcommand,
  no_equals,
  value_validation,
  too_many_values,
  too_few_values,
  wrong_number_of_values,
  argument_conflict,
  missing_required_argument,
  missing_subcommand,
  invalid_utf8,
  display_help,
  display_help_on_missing_argument_or_subcommand,
  display_version,
  io,
  format,
};

/// A usage error: its kind, its message (none, a plain text, or a finished text) and its context.
struct UsageError {
  enum class MessageForm { none, plain, finished };

  UsageErrorKind kind = UsageErrorKind::format;
  MessageForm form = MessageForm::none;
  std::string message;

  std::optional<std::string> invalid_arg;
  std::optional<std::string> invalid_value;
  std::optional<std::string> invalid_subcommand;
  /// The earlier argument a conflict names: one or several texts; `prior_unknown` when present
  /// without a usable value.
  std::vector<std::string> prior_args;
  bool prior_unknown = false;
  std::vector<std::string> missing_required;
  std::vector<std::string> valid_values;
  std::vector<std::string> valid_subcommands;
  std::vector<std::string> suggested_subcommands;
  std::vector<std::string> suggested_args;
  std::vector<std::string> suggested_values;
  std::vector<std::string> tips;
  std::optional<std::size_t> actual_num_values;
  std::optional<std::size_t> expected_num_values;
  std::optional<std::size_t> min_values;
  std::optional<std::string> usage;      // begins "Usage:"
  std::optional<std::string> help_flag;  // "--help", "help", ...
  std::optional<std::string> source;     // the value check's own text

  static UsageError plain(UsageErrorKind kind, std::string text);
  static UsageError finished(UsageErrorKind kind, std::string text);

  /// The report's characters; `styled` adds terminal styles without changing them.
  std::string render(bool styled = false) const;
  /// Help and version go to standard output, everything else to standard error.
  bool to_stdout() const;
  int exit_code() const;
  /// Renders, writes to the chosen stream (styled only on a terminal), flushes; returns the status.
  int report() const;
};

/// Writes a value list entry as the report does: entries with white space as a quoted literal.
std::string quote_list_entry(const std::string& entry);

}  // namespace olva::cli::grammar
