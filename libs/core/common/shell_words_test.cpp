/*
 * Checks the quoting functions against real shells and against fixed expected texts. The round
 * trip builds a printf command line, runs it in dash and bash, and compares the words printed with
 * those put in. The fixed cases pin down the exact spelling, which a round trip cannot tell apart
 * from another valid one.
 */
#include "core/common/shell_words.h"

#include <gtest/gtest.h>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/async/timer.h"

namespace olva::core::common {
namespace {

// Words a remote command line must carry through unchanged.
const std::vector<std::string> kWords = {
    "",        "ls",          "it's",        "'",          "a b",      "$HOME",      "`id`",   "$(id)",
    "back\\slash", "line\nend", "tab\there", "*",         "~user",    "a;b|c&d",    "!x",     "\"q\"",
    "héllo",   "--flag=value", "@%+=:,./_-", "{a,b}",     "#hash",    "x\x01y",     "''",     "-",
};

// Runs the line with -c and cuts its output at each NUL byte. NUL cannot occur inside a program
// argument, while blanks and newlines do occur in kWords, so it is the one separator that keeps
// them apart.
std::vector<std::string> words_through(const std::string& shell, const std::string& line) {
  base::async::Runtime runtime(1);
  // The strings are passed as parameters because a coroutine keeps copies of those in its frame,
  // whereas captures would stay in the lambda object.
  auto out =
      runtime.block_on([](std::string shell, std::string line) -> base::async::Task<base::Result<base::async::Output>> {
        auto child = OLVA_CO_TRY(base::async::Command(shell)
                                     .args({"-c", line})
                                     .set_stdin(base::async::Stdio::null)
                                     .set_stdout(base::async::Stdio::pipe)
                                     .set_stderr(base::async::Stdio::pipe)
                                     .spawn());
        co_return co_await base::async::with_timeout(std::chrono::seconds(10), child.wait_with_output());
      }(shell, line));
  // EXPECT is used since ASSERT macros need a function returning void; the early return then keeps
  // a failed result from being dereferenced.
  EXPECT_TRUE(out) << shell;
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << shell << ": " << out->stderr_text;
  std::vector<std::string> words;
  std::string current;
  for (char c : out->stdout_text) {
    if (c == '\0') {
      words.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return words;
}

TEST(ShellWords, RealShellsReadEveryQuotedWordBack) {
  // printf repeats its format for every argument left over, so one "%s\0" prints each word
  // followed by NUL, the empty word as a lone NUL.
  const std::string line = join_words(quote_shell_words("printf", {std::string("%s\\0")})) + " " +
                           join_words(quote_shell_words(std::nullopt, kWords));
  for (const char* shell : {"dash", "bash"}) EXPECT_EQ(words_through(shell, line), kWords) << shell;
}

TEST(ShellWords, QuotingForms) {
  struct Case {
    const char* word;
    const char* quoted;
  } cases[] = {
      {"", "''"}, {"it's", "'it'\\''s'"}, {"'", "''\\'''"}, {"ls", "ls"}, {"a b", "'a b'"}, {"/srv/x_1", "/srv/x_1"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_shell_argument(c.word), c.quoted) << c.word;
  EXPECT_TRUE(quote_shell_words(std::nullopt, {}).empty());
  EXPECT_EQ(quote_program_command_words({"olva", "ls", "it's"}, "/opt/olva bin/olva"),
            (std::vector<std::string>{"/opt/olva bin/olva", "ls", "'it'\\''s'"}));
  // The replacement depends on both position and exact spelling: a second word "olva" and a first
  // word "Olva" stay as they are.
  EXPECT_EQ(quote_program_command_words({"x", "olva"}, "/p"), (std::vector<std::string>{"x", "olva"}));
  EXPECT_EQ(quote_program_command_words({"Olva"}, "/p"), (std::vector<std::string>{"Olva"}));
}

}  // namespace
}  // namespace olva::core::common
