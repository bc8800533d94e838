/*
 * Drives parse() with short command lines against one sample grammar and compares the resulting
 * matches, exit codes and rendered reports with fixed texts. sample() builds the grammar and
 * words() cuts a line into arguments; the parse tests, the report layout test and two of the help
 * tests rest on that pair. Help and version requests come back on the error side of the result,
 * just as usage errors do, so exit_code() and to_stdout() tell them apart. Sentences that depend
 * on counts or lists are checked on UsageError values filled by hand, and the value checks and
 * name suggestions are called directly.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "cli/grammar/command.h"
#include "cli/grammar/help.h"
#include "cli/grammar/parser.h"
#include "cli/grammar/suggest.h"
#include "cli/grammar/values.h"

namespace olva::cli::grammar {
namespace {

// A small grammar that has every kind of rule the parser knows.
Command sample() {
  Command root("prog");
  // With exclude_subcommands_after_args, a subcommand name after a root option is refused:
  // "--agent x limit" reports 'limit' as an unexpected argument.
  root.version("1.2.3").about("A sample").exclude_subcommands_after_args();
  // The version flag belongs to the root alone, so "limit -V" is an unexpected argument while "-V"
  // and "-v" both print the version.
  root.arg(Arg::version_flag("version").long_opt("version").short_opt('V').visible_short_alias('v'));
  root.arg(Arg::option("agent").long_opt("agent").short_opt('a').value("AGENT").about("Agent"));
  // The conflict is declared on this side only, yet the table expects it in both orders, with the
  // argument typed first named first in the sentence.
  root.arg(Arg::flag("private").long_opt("private").conflicts_with("carry_on"));
  // No missing value is set here, so a bare "-c" counts as given but has no text. A bare "--split"
  // below reads as "right" instead.
  root.arg(Arg::option("carry_on").long_opt("continue").short_opt('c').value("ID").optional_value());
  root.arg(Arg::option("print").long_opt("print").short_opt('p').value("PROMPT").optional_value());
  // A bare "-p" is enough to satisfy this: "-p --json" parses, "--json" alone does not.
  root.arg(Arg::flag("json").long_opt("json").requires_arg("print"));
  root.arg(Arg::option("split").long_opt("split").value("SIDE").optional_value("right").choices({"right", "below"}));
  Command limit("limit");
  // The type name must be the one the reader asks for: u64() aborts the program on an entry
  // declared with another type. The default is text and is converted only when read.
  limit.arg(Arg::option("limit").long_opt("limit").short_opt('n').value("LIMIT").default_to("50").checked_by(check_u64, "u64"));
  limit.arg(Arg::option("from").long_opt("from").value("FROM").repeatable().choices({"claude", "codex"}));
  // Takes one or more words per occurrence, and occurrences add up: "--links a b --links c" gives
  // a, b, c.
  limit.arg(Arg::option("links").long_opt("links").value("L").many());
  root.subcommand(std::move(limit));
  Command config("config");
  // A bare "config" ends in its help page, but with exit code 2, unlike help that was asked for.
  config.about("Settings").require_subcommand_with_help();
  config.subcommand(Command("path").about("Print the path"));
  // Hidden affects the help page only; "config secret" still parses.
  config.subcommand(Command("secret").hide());
  root.subcommand(std::move(config));
  Command doctor("doctor");
  // Global makes the flag valid after "install" as well. Both places count as one argument, so
  // giving it in each is a repeat and is refused.
  doctor.arg(Arg::flag("json").long_opt("json").make_global());
  Command install("install");
  // Choices are compared with case, so "WX" is refused. The positional is optional, which is why
  // reports show it as [TOOL] and not <TOOL>.
  install.arg(Arg::positional_arg("tool").value("TOOL").choices({"wx", "git"}));
  doctor.subcommand(std::move(install));
  root.subcommand(std::move(doctor));
  Command timing("timing");
  timing.arg(Arg::positional_arg("id").value("ID").require());
  root.subcommand(std::move(timing));
  return root;
}

// Splits at spaces without any quoting. A run of spaces yields no empty argument, because a word
// is pushed only when `have` is set. A tilde sets `have` and adds no character, so "--split=~"
// becomes "--split=" and a lone "~" becomes an empty argument.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool have = false;
  for (char c : line) {
    if (c == ' ') {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else if (c == '~') {  // stands for an empty argument
      have = true;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

// A line that parses must have an empty first_line. Help and version have status 0 too, but with
// the first line of their page.
struct Case {
  const char* line;
  int status;             // 0 parsed or help/version on stdout, 2 usage error
  const char* first_line; // of the rendered report ("" for a successful parse)
};

TEST(GrammarParse, TableOfCases) {
  const Case cases[] = {
      {"", 0, ""},
      {"-c", 0, ""},
      {"-c abc", 0, ""},
      {"--continue --private", 2, "error: the argument '--continue [<ID>]' cannot be used with '--private'"},
      {"--private --continue", 2, "error: the argument '--private' cannot be used with '--continue [<ID>]'"},
      {"--json", 2, "error: the following required arguments were not provided:"},
      {"-p --json", 0, ""},
      {"--split left", 2, "error: invalid value 'left' for '--split [<SIDE>]'"},
      {"--split=~", 2, "error: a value is required for '--split [<SIDE>]' but none was supplied"},
      {"--agent", 2, "error: a value is required for '--agent <AGENT>' but none was supplied"},
      {"--agent x --agent y", 2, "error: the argument '--agent <AGENT>' cannot be used multiple times"},
      {"--private=yes", 2, "error: unexpected value 'yes' for '--private' found; no more were expected"},
      {"--agent x limit", 2, "error: unexpected argument 'limit' found"},
      {"limt", 2, "error: unrecognized subcommand 'limt'"},
      {"--no-such-option", 2, "error: unexpected argument '--no-such-option' found"},
      {"-V", 0, "prog 1.2.3"},
      {"-v", 0, "prog 1.2.3"},
      {"limit -V", 2, "error: unexpected argument '-V' found"},
      {"limit --limit ten", 2, "error: invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string"},
      {"limit --limit 18446744073709551616", 2,
       "error: invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type"},
      {"limit --limit +7", 0, ""},
      {"limit --from claude --from codex", 0, ""},
      {"limit --links", 2, "error: a value is required for '--links <L>...' but none was supplied"},
      {"config", 2, "Settings"},
      {"config secret", 0, ""},
      {"config nope", 2, "error: unrecognized subcommand 'nope'"},
      {"doctor install --json", 0, ""},
      {"doctor --json install --json", 2, "error: the argument '--json' cannot be used multiple times"},
      {"doctor install WX", 2, "error: invalid value 'WX' for '[TOOL]'"},
      {"doctor install git wx", 2, "error: unexpected argument 'wx' found"},
      {"timing", 2, "error: the following required arguments were not provided:"},
      {"timing --json", 2, "error: unexpected argument '--json' found"},
      {"help config", 0, "Settings"},
  };
  auto root = sample();
  for (const auto& c : cases) {
    auto r = parse(root, words(c.line), "prog");
    // Names the command line in a failure message, since every case fails at the same few
    // statements.
    SCOPED_TRACE(c.line);
    if (r) {
      EXPECT_EQ(c.status, 0);
      EXPECT_STREQ(c.first_line, "");
      continue;
    }
    // Reached for help and version as well as for usage errors, so the expected code here may be
    // 0.
    EXPECT_EQ(r.error().exit_code(), c.status);
    std::string text = r.error().render();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
  }
}

TEST(GrammarParse, ValuesOfZeroOrOneAndListsAndGlobals) {
  auto root = sample();
  auto m = parse(root, words("-c"), "prog");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->given("carry_on"));
  // Given without a value: given() is true while text() is empty. Readers need both calls to tell
  // a bare "-c" from no "-c".
  EXPECT_FALSE(m->text("carry_on"));
  EXPECT_FALSE(m->given("print"));
  // A flag that was not typed reads as false and not as a missing argument, so the parser has to
  // store an entry for it.
  EXPECT_EQ(*m->flag("private"), false);

  m = parse(root, words("--split"), "prog");
  EXPECT_EQ(m->text("split"), "right");
  m = parse(root, words("--print=hello"), "prog");
  EXPECT_EQ(m->text("print"), "hello");
  m = parse(root, words("-phello"), "prog");
  // The value may be attached directly to the short name.
  EXPECT_EQ(m->text("print"), "hello");

  m = parse(root, words("limit --links a b --links c"), "prog");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->subcommand_name(), "limit");
  EXPECT_EQ(m->subcommand_matches()->list("links"), (std::vector<std::string>{"a", "b", "c"}));
  // Not typed, so this is the default "50" converted by u64().
  EXPECT_EQ(m->subcommand_matches()->u64("limit"), 50u);

  m = parse(root, words("doctor install --json"), "prog");
  ASSERT_TRUE(m);
  // A global flag typed after the inner subcommand is readable from the outer one, and the next
  // case checks the other direction. A reader may therefore ask at either level.
  EXPECT_EQ(*m->subcommand_matches()->flag("json"), true);
  m = parse(root, words("doctor --json install"), "prog");
  EXPECT_EQ(*m->subcommand_matches()->subcommand_matches()->flag("json"), true);
}

TEST(GrammarReport, LayoutOfTipsUsageAndHelpPointer) {
  auto root = sample();
  auto r = parse(root, words("--privat"), "prog");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(),
            "error: unexpected argument '--privat' found\n\n"
            "  tip: a similar argument exists: '--private'\n\n"
            "Usage: prog [OPTIONS] [COMMAND]\n\n"
            "For more information, try '--help'.\n");

  // An invalid value lists the choices right under the error and has no usage line, unlike an
  // unexpected argument.
  r = parse(root, words("--split rigt"), "prog");
  EXPECT_EQ(r.error().render(),
            "error: invalid value 'rigt' for '--split [<SIDE>]'\n  [possible values: right, below]\n\n"
            "  tip: a similar value exists: 'right'\n\nFor more information, try '--help'.\n");

  // The usage line carries the full command path. It has no [OPTIONS] here because "path" declares
  // no arguments.
  r = parse(root, words("config path extra"), "prog");
  EXPECT_EQ(r.error().render(),
            "error: unexpected argument 'extra' found\n\nUsage: prog config path\n\n"
            "For more information, try '--help'.\n");

  r = parse(root, words("timing"), "prog");
  EXPECT_EQ(r.error().render(),
            "error: the following required arguments were not provided:\n  <ID>\n\n"
            "Usage: prog timing <ID>\n\nFor more information, try '--help'.\n");

  // Styling never changes the characters.
  std::string styled = r.error().render(true);
  std::string plain;
  for (std::size_t i = 0; i < styled.size(); ++i) {
    // Drops each escape sequence from ESC through its closing 'm'. The loop's own increment then
    // steps past the 'm'.
    if (styled[i] == '\x1b') {
      while (styled[i] != 'm') ++i;
      continue;
    }
    plain += styled[i];
  }
  // Makes sure styling was really applied; otherwise the comparison below would hold trivially.
  EXPECT_NE(styled, plain);
  EXPECT_EQ(plain, r.error().render());
}

// These errors do not come from parse(), and their expected texts have neither usage line nor help
// pointer. Each block sets just the fields its sentence needs.
TEST(GrammarReport, SentencesOfEveryKind) {
  using K = UsageErrorKind;
  UsageError few;
  few.kind = K::too_few_values;
  few.invalid_arg = "--x <X>";
  few.min_values = 3;
  // The verb follows the number given: 0 and 1 take "was", 2 takes "were".
  for (auto [given, tail] : {std::pair{0, " was provided"}, {1, " was provided"}, {2, " were provided"}}) {
    few.actual_num_values = given;
    EXPECT_EQ(few.render(), "error: 3 values required by '--x <X>'; only " + std::to_string(given) + tail + "\n");
  }
  UsageError list;
  list.kind = K::invalid_value;
  list.invalid_arg = "--mode <MODE>";
  list.invalid_value = "x";
  // An entry with a space is quoted in the list, so "a b" cannot be read as two values.
  list.valid_values = {"on", "off", "a b"};
  EXPECT_EQ(list.render(), "error: invalid value 'x' for '--mode <MODE>'\n  [possible values: on, off, \"a b\"]\n");
  UsageError conflict;
  conflict.kind = K::argument_conflict;
  conflict.invalid_arg = "--a";
  // Two earlier arguments are listed one per line. A single one stays within the sentence, as the
  // table of cases shows.
  conflict.prior_args = {"--b", "--c"};
  EXPECT_EQ(conflict.render(), "error: the argument '--a' cannot be used with:\n  --b\n  --c\n");
  conflict.prior_args.clear();
  // With no names to list, the flag selects a general sentence.
  conflict.prior_unknown = true;
  EXPECT_EQ(conflict.render(), "error: the argument '--a' cannot be used with one or more of the other specified arguments\n");
  UsageError bare;
  bare.kind = K::io;
  EXPECT_EQ(bare.render(), "error: unknown cause\n");
  bare.kind = K::invalid_utf8;
  bare.tips = {"one", "two"};
  EXPECT_EQ(bare.render(), "error: invalid UTF-8 was detected in one or more arguments\n\n  tip: one\n  tip: two\n");
  UsageError subs;
  subs.kind = K::missing_subcommand;
  subs.invalid_subcommand = "prog config";
  subs.valid_subcommands = {"path", "help"};
  // More than one suggestion switches the tip to its plural form.
  subs.suggested_subcommands = {"path", "patch"};
  EXPECT_EQ(subs.render(),
            "error: 'prog config' requires a subcommand but one was not provided\n  [subcommands: path, help]\n\n"
            "  tip: some similar subcommands exist: 'path', 'patch'\n");
}

TEST(GrammarHelp, HelpOfTheHelpSubcommand) {
  auto root = sample();
  for (const char* line : {"help help", "config help help"}) {
    auto r = parse(root, words(line), "prog");
    ASSERT_FALSE(r) << line;
    EXPECT_TRUE(r.error().to_stdout()) << line;
    // The page names the command whose help subcommand was asked, so the path stops before "help".
    std::string path = std::string(line) == "help help" ? "prog" : "prog config";
    EXPECT_EQ(r.error().render(), "Print this message or the help of the given subcommand(s)\n\nUsage: " + path +
                                      " help [COMMAND]...\n\nArguments:\n  [COMMAND]...  Print help for the "
                                      "subcommand(s)\n");
  }
  auto r = parse(root, words("help nothing"), "prog");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exit_code(), 2);
}

TEST(GrammarHelp, HiddenLeftOutAndBareHelpOnStderr) {
  auto root = sample();
  auto r = parse(root, words("config"), "prog");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().to_stdout());
  EXPECT_EQ(r.error().exit_code(), 2);
  std::string help = r.error().render();
  // Both rows, "  path" and "  help", are 6 characters wide, so the text starts after the minimum
  // gap of two spaces.
  EXPECT_NE(help.find("  path  Print the path\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("secret"), std::string::npos);
  // A required subcommand shows as <COMMAND>; the root's optional one shows as [COMMAND].
  EXPECT_NE(help.find("Usage: prog config <COMMAND>"), std::string::npos);

  // A hidden command still has a help page of its own, and asking for it goes to stdout.
  r = parse(root, words("config secret --help"), "prog");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_stdout());
  EXPECT_NE(r.error().render().find("Usage: prog config secret"), std::string::npos);
}

TEST(GrammarHelp, ClosingTextOfTheLongHelpOnly) {
  Command c("prog");
  // The closing text alone makes the short page point to '--help', even though no argument has a
  // long help text.
  c.about("A program").after_long_help("Read this at length.");
  c.arg(Arg::positional_arg("command").value("COMMAND").after_double_dash());
  // Returns empty text if the line parses, which the checks for present text then catch.
  auto page = [&](const char* flag) {
    auto r = parse(c, words(flag), "prog");
    return r ? std::string() : r.error().render();
  };
  EXPECT_EQ(page("-h").find("Read this"), std::string::npos);
  EXPECT_NE(page("-h").find("(see more with '--help')"), std::string::npos);
  EXPECT_TRUE(page("--help").ends_with("\nRead this at length.\n")) << page("--help");
  // The positional is introduced by "--". There is no [OPTIONS], since help itself is not among
  // the command's declared arguments.
  EXPECT_NE(page("--help").find("Usage: prog -- [COMMAND]..."), std::string::npos) << page("--help");
}

TEST(GrammarValues, NumbersAndSocketAddresses) {
  // The checks return the reason for a refusal, so EXPECT_FALSE means accepted. The next value is
  // the largest that 64 bits hold, 2^64 - 1.
  EXPECT_FALSE(check_u64("0"));
  EXPECT_FALSE(check_u64("18446744073709551615"));
  for (const char* bad : {"-1", "1.5", "ten", "", "+", " 1"}) EXPECT_TRUE(check_u64(bad)) << bad;
  // Port 0 and port 65535 are the accepted ends of the range, and an IPv6 scope must be a number.
  // Refused below are host names, a missing port, 65536, a named scope and an octet with a leading
  // zero.
  for (const char* good : {"127.0.0.1:0", "[::1]:80", "[fe80::1%2]:65535", "0.0.0.0:8080"})
    EXPECT_FALSE(check_socket_address(good)) << good;
  for (const char* bad : {"localhost:80", "127.0.0.1", "[::1]", "1.2.3.4:65536", "[::1%eth0]:80", "01.2.3.4:1"})
    EXPECT_TRUE(check_socket_address(bad)) << bad;
  // All three letters of "stp" match in order, which gives (3/4 + 3/3 + 1) / 3, about 0.92. "xyz"
  // shares no letter and gives 0.
  EXPECT_GT(jaro("stop", "stp"), 0.7);
  EXPECT_LT(jaro("stop", "xyz"), 0.7);
  // Typos find their name; a word that only shares letters with one finds nothing.
  EXPECT_EQ(similar_names("hsitory", {"stop", "history"}), (std::vector<std::string>{"history"}));
  EXPECT_EQ(similar_names("stap", {"stop"}), (std::vector<std::string>{"stop"}));
  EXPECT_TRUE(similar_names("stop", {"history", "import"}).empty());
  // The byte 0xff occurs nowhere in UTF-8, while 0xc3 0xa9 is a complete two-byte sequence.
  EXPECT_FALSE(base::is_valid_utf8("\xff"));
  EXPECT_TRUE(base::is_valid_utf8("h\xc3\xa9"));
}

}  // namespace
}  // namespace olva::cli::grammar
