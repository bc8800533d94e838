#pragma once
// Words for a POSIX shell command line on another machine. A word made only of characters no shell
// treats specially ([A-Za-z0-9@%+=:,./_-]) is left as it is; any other word, the empty one
// included, is single-quoted, each ' inside written as '\''. The shell reads every result back as
// exactly the original word.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace olva::core::common {

/// One word quoted for a POSIX shell.
std::string quote_shell_argument(std::string_view word);

/// The leading word (when given) and then each argument, each quoted; the caller joins them.
std::vector<std::string> quote_shell_words(std::optional<std::string_view> leading,
                                           const std::vector<std::string>& arguments);

/// Words of a command that runs this system's own console program on another machine: a first word
/// that is exactly "olva" becomes `program_path` unquoted; every other word is quoted.
std::vector<std::string> quote_program_command_words(const std::vector<std::string>& words,
                                                     std::string_view program_path);

/// Splits text into words by POSIX shell rules (single and double quotes, backslash escapes);
/// "missing closing quote" when a quote is left open.
base::Result<std::vector<std::string>> split_shell_words(std::string_view text);

/// The words joined by single blanks.
std::string join_words(const std::vector<std::string>& words);

}  // namespace olva::core::common
