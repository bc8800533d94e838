// The grammar of the console program, checked on whole command lines: what each line parses into,
// and which lines are refused.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/dispatch/guide.h"
#include "cli/grammar/parser.h"
#include "cli/root.h"

namespace olva::cli {
namespace {

// Cuts a line at whitespace, with no shell quoting, so a value with a space in it cannot be
// written in these tests. Stream extraction never yields an empty word, so the two characters `''`
// stand for an empty argument: `--view ''` becomes `--view` and "". An empty line gives no words,
// which is `olva` run bare.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w == "''" ? "" : w);
  return out;
}

// The full command tree, built on the first call and shared by the tests after that. It is handed
// out as const, so no test can change the grammar another one sees.
const Command& root() {
  static const Command r = build_root_command(Command("olva"));
  return r;
}

/// Parses and reads a line; a refusal comes back as its rendered report.
std::expected<Cli, grammar::UsageError> run(const std::string& line) {
  // Either step can refuse: parse checks the line against the grammar, and read_cli turns the
  // matches into records. Help and version texts also come back through this error path, so
  // callers read them from `error()`.
  auto m = OLVA_TRY(grammar::parse(root(), split(line), "olva"));
  auto cli = OLVA_TRY(read_cli(m));
  return cli;
}

// Returns a reference into the Cli it was given. With a temporary, as in
// `command_of<T>(*run(line))`, that reference lasts only to the end of the full expression, so
// callers copy the record with `auto` or read a field at once. If the line holds another command,
// the expectation prints its index and std::get throws.
template <class T>
const T& command_of(const Cli& cli) {
  EXPECT_TRUE(cli.command.has_value());
  EXPECT_TRUE(std::holds_alternative<T>(*cli.command)) << "alternative " << cli.command->index();
  return std::get<T>(*cli.command);
}

// A report without a line break comes back whole: find gives npos, and substr then takes
// everything.
std::string first_line(const grammar::UsageError& e) {
  std::string t = e.render();
  return t.substr(0, t.find('\n'));
}

// A conflict report names the argument that came first on the line and then the later one, which
// is why several pairs appear in both orders with the names swapped. `18446744073709551616` is
// 2^64, one more than a 64-bit unsigned limit can hold. In `--save -1` the `-1` is not taken as
// the value, so the report says that a value is missing and not that a number is bad.
TEST(CliGrammar, RefusedLines) {
  // Each line is a usage error (status 2); the report's first line names why.
  const std::pair<const char*, const char*> cases[] = {
      {"--continue --private", "error: the argument '--continue [<ID_OR_PATH>]' cannot be used with '--private'"},
      {"--private --continue", "error: the argument '--private' cannot be used with '--continue [<ID_OR_PATH>]'"},
      {"--json", "error: the following required arguments were not provided:"},
      {"--allow", "error: the following required arguments were not provided:"},
      {"--dir /srv/app", "error: the following required arguments were not provided:"},
      {"--split left", "error: invalid value 'left' for '--split [<SIDE>]'"},
      {"--split -p hi", "error: the argument '--split [<SIDE>]' cannot be used with '--print [<PROMPT>]'"},
      {"--model m account", "error: unexpected argument 'account' found"},
      {"--agent codex account status", "error: unexpected argument 'account' found"},
      {"--model m --mcp-bridge e", "error: unexpected argument '--mcp-bridge' found"},
      {"--mcp-bridge=e", "error: unexpected argument '--mcp-bridge' found"},
      {"account -V", "error: unexpected argument '-V' found"},
      {"--agent a --agent b", "error: the argument '--agent <AGENT>' cannot be used multiple times"},
      {"stop", "error: unrecognized subcommand 'stop'"},
      {"interactions --limit 18446744073709551616",
       "error: invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type"},
      {"interactions --limit 1.5", "error: invalid value '1.5' for '--limit <LIMIT>': invalid digit found in string"},
      {"interactions --limit ten", "error: invalid value 'ten' for '--limit <LIMIT>': invalid digit found in string"},
      {"interactions --json --json", "error: the argument '--json' cannot be used multiple times"},
      {"runtime --mux --upgrade", "error: the argument '--mux' cannot be used with '--upgrade'"},
      {"runtime --session-socket s --agent a",
       "error: the argument '--session-socket <SESSION>' cannot be used with '--agent <AGENT>'"},
      {"runtime --agent a --resolve-file-link l",
       "error: the argument '--agent <AGENT>' cannot be used with '--resolve-file-link <RESOLVE_FILE_LINK>'"},
      {"runtime --available-port localhost:80",
       "error: invalid value 'localhost:80' for '--available-port <AVAILABLE_PORT>': invalid socket address syntax"},
      {"runtime --available-port 127.0.0.1",
       "error: invalid value '127.0.0.1' for '--available-port <AVAILABLE_PORT>': invalid socket address syntax"},
      {"update now", "error: unexpected argument 'now' found"},
      {"config nope", "error: unrecognized subcommand 'nope'"},
      {"theme a b", "error: unexpected argument 'b' found"},
      {"theme NAME --example", "error: the argument '[NAME]' cannot be used with '--example'"},
      {"theme --example x", "error: the argument '--example' cannot be used with '[NAME]'"},
      {"doctor install node", "error: invalid value 'node' for '[TOOL]'"},
      {"doctor install WX", "error: invalid value 'WX' for '[TOOL]'"},
      {"doctor install git rg", "error: unexpected argument 'rg' found"},
      {"ai --organization --models", "error: the argument '--organization [<ORG>]' cannot be used with '--models'"},
      {"ai --models --organization x", "error: the argument '--models' cannot be used with '--organization [<ORG>]'"},
      {"open --print L", "error: the argument '--print' cannot be used with '[LINK]'"},
      {"open --new-tab", "error: the following required arguments were not provided:"},
      {"open L --new-pane --new-tab", "error: the argument '--new-pane' cannot be used with '--new-tab'"},
      {"open L --new-tab --new-pane", "error: the argument '--new-tab' cannot be used with '--new-pane'"},
      {"sign-in link U --callback C", "error: the following required arguments were not provided:"},
      {"sign-in open --remote H", "error: the following required arguments were not provided:"},
      {"terminal stop now", "error: unexpected argument 'now' found"},
      {"notify", "error: the following required arguments were not provided:"},
      {"guide pane", "error: invalid value 'pane' for '[TOPIC]': No guide called pane; there are commands, panes, "
                     "agents, services, machines, notes, views"},
      {"reminders run --json", "error: unexpected argument '--json' found"},
      {"reminders --view ''", "error: a value is required for '--view <VIEW.base>' but none was supplied"},
      {"wexel box", "error: unexpected argument 'box' found"},
      {"wexel", "error: the following required arguments were not provided:"},
      {"ls x", "error: unexpected argument 'x' found"},
      {"jobs stop", "error: the following required arguments were not provided:"},
      {"jobs ls a b", "error: unexpected argument 'b' found"},
      {"intercept", "error: the following required arguments were not provided:"},
      {"intercept c1 -x", "error: unexpected argument '-x' found"},
      {"intercept c1 hi --options", "error: the argument '[PROMPT]' cannot be used with '--options'"},
      {"intercept c1 --options --allow", "error: the argument '--options' cannot be used with '--allow'"},
      {"intercept c1 --model m --agent a", "error: the argument '--model <MODEL>' cannot be used with '--agent <AGENT>'"},
      {"intercept c1 --agent a --folder f", "error: the argument '--agent <AGENT>' cannot be used with '--folder <PATH>'"},
      {"intercept c1 --interrupt", "error: the following required arguments were not provided:"},
      {"intercept c1 hi --allow --decline", "error: the argument '--allow' cannot be used with '--decline'"},
      {"intercept c1 hi --no-wait --decline", "error: the argument '--no-wait' cannot be used with '--decline'"},
      {"bookmarks add --pane P --url U", "error: the argument '--pane <PANE>' cannot be used with '--url <URL>'"},
      {"bookmarks add --chat c --via v", "error: the following required arguments were not provided:"},
      {"bookmarks add --json", "error: unexpected argument '--json' found"},
      {"bookmarks rm", "error: the following required arguments were not provided:"},
      {"bookmarks open", "error: the following required arguments were not provided:"},
      {"bookmarks open 7 --target T", "error: the argument '[ID]' cannot be used with '--target <TARGET>'"},
      {"images 42 --save 2", "error: the following required arguments were not provided:"},
      {"images 42 -o out.png", "error: the following required arguments were not provided:"},
      {"images 42 --save 2 -o out.png --json", "error: the argument '--save <SAVE>' cannot be used with '--json'"},
      {"images 42 --save -1", "error: a value is required for '--save <SAVE>' but none was supplied"},
      {"recent --files --chats", "error: the argument '--files' cannot be used with '--chats'"},
      {"history --json rm 42", "error: unexpected argument 'rm' found"},
      {"history rm 42 --json", "error: unexpected argument '--json' found"},
      {"history rm", "error: the following required arguments were not provided:"},
      {"history rm 42 --all", "error: the argument '[ID]' cannot be used with '--all'"},
      {"history rm --yes", "error: the following required arguments were not provided:"},
      {"import --dry-run --yes", "error: the argument '--dry-run' cannot be used with '--yes'"},
      {"import --yes --dry-run", "error: the argument '--yes' cannot be used with '--dry-run'"},
      {"import --dry-run=x", "error: unexpected value 'x' for '--dry-run' found; no more were expected"},
      {"import --from Claude", "error: invalid value 'Claude' for '--from <FROM>'"},
      {"import --from claude,codex", "error: invalid value 'claude,codex' for '--from <FROM>'"},
      {"import --remote", "error: a value is required for '--remote <HOST>' but none was supplied"},
      {"import --remote a --remote b", "error: the argument '--remote <HOST>' cannot be used multiple times"},
      {"log extra", "error: unexpected argument 'extra' found"},
      {"timing", "error: the following required arguments were not provided:"},
  };
  // Only the first line is compared. For missing arguments that line is the same whatever is
  // absent, so such cases pin the kind of refusal and not the names listed below it.
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    auto r = run(line);
    // Must stop the test here, since `error()` may be read only when the line was refused.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exit_code(), 2);
    EXPECT_EQ(first_line(r.error()), want);
  }
}

TEST(CliGrammar, RootOptions) {
  auto cli = run("");
  ASSERT_TRUE(cli);
  // None of these has a default: a bare line leaves each one unset.
  EXPECT_FALSE(cli->command || cli->agent || cli->carry_on || cli->print || cli->split || cli->private_);

  cli = run("-c");
  ASSERT_TRUE(cli);
  ASSERT_TRUE(cli->carry_on);
  // The outer optional says that `-c` occurred, the inner one that a value came with it. Bare `-c`
  // sets the first and leaves the second empty.
  EXPECT_FALSE(*cli->carry_on);
  cli = run("-c abc-123");
  EXPECT_EQ(*cli->carry_on, "abc-123");
  // An optional value does not swallow the option after it: `-c` is read as an option of its own
  // and not as the prompt of `-p`.
  cli = run("-p -c");
  ASSERT_TRUE(cli);
  EXPECT_TRUE(cli->print && !*cli->print && cli->carry_on && !*cli->carry_on);
  // `--json` and `--allow` are refused when given alone, so they are tested here together with
  // `-p`.
  cli = run("-p why --json --allow");
  EXPECT_EQ(*cli->print, "why");
  EXPECT_TRUE(cli->json && cli->allow);
  cli = run("--split");
  // `--split` without a side means right. A side that is not offered, such as `left`, is refused
  // and does not fall back to this default.
  EXPECT_EQ(cli->split, SplitSide::right);
  cli = run("--split below");
  EXPECT_EQ(cli->split, SplitSide::below);
  cli = run("--pending-messages f");
  EXPECT_EQ(cli->pending_messages, std::filesystem::path("f"));
  // `--dir` needs company and is refused alone, so it comes with `--remote`. Some fields are not
  // named after their options: `--remote` fills `ssh`, `-i` fills `mode` and `-t` fills `effort`.
  cli = run("--remote box --dir /srv/app -a codex -m m -i ask -t high --no-images --connection c");
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->ssh, "box");
  EXPECT_EQ(cli->dir, "/srv/app");
  EXPECT_EQ(cli->agent, "codex");
  EXPECT_EQ(cli->mode, "ask");
  EXPECT_EQ(cli->effort, "high");
  EXPECT_TRUE(cli->no_images);

  // Printing the version ends the parse through the error path, though it is meant for standard
  // output. The text is compared in full, so this expectation has to change along with the version
  // number.
  for (const char* v : {"-v", "-V", "--version"}) {
    auto r = run(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().render(), "olva 0.1.124\n");
    EXPECT_TRUE(r.error().to_stdout());
  }
}

TEST(CliGrammar, CommandRecords) {
  // With no `--limit` on the line the grammar supplies 50, the same number the help shows as the
  // default.
  EXPECT_EQ(command_of<InteractionsArgs>(*run("interactions")).limit, 50u);
  for (const char* line : {"interactions -n 5 --json", "interactions --json -n 5", "interactions --limit 5 --json"}) {
    auto cli = *run(line);  // the record lives in the parsed line: keep the line
    auto& r = command_of<InteractionsArgs>(cli);
    EXPECT_EQ(r.limit, 5u);
    EXPECT_TRUE(r.json);
  }
  // A leading plus is part of a valid number.
  EXPECT_EQ(command_of<InteractionsArgs>(*run("interactions --limit +7")).limit, 7u);
  // The largest limit that fits, 2^64 - 1. One more is among the refused lines, so the two cases
  // fix the bound from both sides.
  EXPECT_EQ(command_of<InteractionsArgs>(*run("interactions -n 18446744073709551615")).limit, UINT64_MAX);

  // `auto` copies the record out of the temporary Cli, so `rt` may be used on the lines below.
  auto rt = command_of<Runtime>(*run("runtime"));
  EXPECT_FALSE(rt.session_socket || rt.agent || rt.available_port || rt.mux || rt.upgrade);
  EXPECT_TRUE(command_of<Runtime>(*run("runtime --mux")).mux);
  // One occurrence takes several values and later occurrences add to them: `a b` and then `c` give
  // three entries in the order of the line.
  EXPECT_EQ(command_of<Runtime>(*run("runtime --resolve-file-links a b --resolve-file-links c")).resolve_file_links,
            (std::vector<std::string>{"a", "b", "c"}));
  // The value must be a numeric address with a port, and an IPv6 address needs its brackets. A
  // host name such as `localhost:80` and an address without a port are refused.
  EXPECT_EQ(command_of<Runtime>(*run("runtime --available-port [::1]:80")).available_port, "[::1]:80");
  EXPECT_EQ(command_of<Runtime>(*run("runtime --session-socket s")).session_socket, "s");

  // `crash` may stand alone, so its command is an optional. Compare config below, which requires a
  // subcommand and whose command std::get reads directly.
  EXPECT_FALSE(command_of<Crash>(*run("crash")).command);
  EXPECT_EQ(command_of<Crash>(*run("crash dismiss")).command, CrashCommand::dismiss);
  EXPECT_TRUE(std::get<config::Reset>(command_of<Config>(*run("config reset --yes")).command).yes);
  EXPECT_FALSE(std::get<config::Machine>(command_of<Config>(*run("config machine")).command).set);
  EXPECT_EQ(std::get<config::Machine>(command_of<Config>(*run("config machine --set history")).command).set, "history");
  EXPECT_TRUE(command_of<Theme>(*run("theme --example")).example);

  auto doctor = command_of<Doctor>(*run("doctor install"));
  ASSERT_TRUE(doctor.command);
  // `doctor install` names no tool and is still a present command; only the tool inside it is
  // empty.
  EXPECT_FALSE(doctor.command->tool || doctor.command->remote || doctor.json);
  EXPECT_TRUE(command_of<Doctor>(*run("doctor --json")).json);
  // `--json` belongs to doctor as a whole, so it lands in the same field from either side of
  // `install`.
  for (const char* line : {"doctor install --json", "doctor --json install"}) {
    auto d = command_of<Doctor>(*run(line));
    EXPECT_TRUE(d.command && d.json) << line;
  }
  doctor = command_of<Doctor>(*run("doctor install wx --remote box"));
  EXPECT_EQ(doctor.command->tool, PrerequisiteId::wx);
  EXPECT_EQ(doctor.command->remote, "box");

  EXPECT_FALSE(command_of<Ai>(*run("ai")).organization);
  // Given bare, the option is present with no text, which must stay apart from the line above,
  // where it is absent.
  auto ai = command_of<Ai>(*run("ai --organization"));
  EXPECT_TRUE(ai.organization && !*ai.organization);
  // An optional value is taken both after `=` and as the next word.
  EXPECT_EQ(*command_of<Ai>(*run("ai --organization=acme")).organization, "acme");
  EXPECT_EQ(*command_of<Ai>(*run("ai --organization acme")).organization, "acme");
  EXPECT_FALSE(command_of<Agents>(*run("agents")).command);

  // The variable `open` does not get in the way of `open::Open` further down: a name before `::`
  // is looked up among namespaces, types and templates only.
  auto open = command_of<open::Open>(*run("open notes/today.md --new-tab --pane P"));
  EXPECT_EQ(open.link, "notes/today.md");
  EXPECT_TRUE(open.new_tab && !open.new_pane);
  // After `--` a word that starts with a dash is a plain value, so `-x` becomes the link and not
  // an unknown option.
  EXPECT_EQ(command_of<open::Open>(*run("open -- -x")).link, "-x");
  auto link = std::get<sign_in::Link>(command_of<SignIn>(*run("sign-in link U --callback C --state S")).command);
  EXPECT_EQ(link.callback, "C");
  EXPECT_EQ(std::get<sign_in::Open>(command_of<SignIn>(*run("sign-in open U --remote H")).command).remote, "H");

  EXPECT_FALSE(command_of<Machine>(*run("machine")).command);
  EXPECT_EQ(command_of<Terminal>(*run("terminal busy")).command, TerminalCommand::busy);
  // A single dash counts as a value. The record keeps it as it was typed, so any special meaning
  // is left to the code that runs the command.
  EXPECT_EQ(command_of<Notify>(*run("notify -")).message, "-");
  EXPECT_TRUE(command_of<Notify>(*run("notify hello --email")).email);
  EXPECT_EQ(command_of<Guide>(*run("guide panes")).topic, GuideTopic::panes);
  auto rem = command_of<Reminders>(*run("reminders run"));
  EXPECT_TRUE(rem.command && !rem.view && !rem.json);
  // The view is kept as a path. An empty one is refused by the grammar, unlike the empty
  // `--connection` and `--chat` values below.
  rem = command_of<Reminders>(*run("reminders --view team.base --json"));
  EXPECT_EQ(rem.view, std::filesystem::path("team.base"));

  // The flag is global to notebook, so its place before or after `ls` makes no difference.
  for (const char* line : {"notebook ls --json", "notebook --json ls"}) {
    auto nb = command_of<Notebook>(*run(line));
    EXPECT_TRUE(nb.command && nb.json) << line;
  }
  // `--remote` fills the field `via` here, while at the root the option of that name fills `ssh`.
  EXPECT_EQ(command_of<Wexel>(*run("wexel --remote=box")).via, "box");
  // The call is the whole test: command_of checks that the line was read as this command. The same
  // goes for `log` at the end.
  command_of<session::Ls>(*run("ls"));
  // Flags and positional arguments may be mixed freely, so the pane is found on either side of
  // `--json`.
  for (const char* line : {"jobs ls p1 --json", "jobs ls --json p1"}) {
    auto ls = std::get<jobs::Ls>(command_of<Jobs>(*run(line)).command);
    EXPECT_EQ(ls.pane, "p1");
    EXPECT_TRUE(ls.json);
  }
  auto stop = std::get<jobs::Stop>(command_of<Jobs>(*run("jobs stop 7 p1 --force")).command);
  // The job stays text; nothing at this stage turns "7" into a number.
  EXPECT_EQ(stop.job, "7");
  EXPECT_TRUE(stop.force);

  auto ic = command_of<Intercept>(*run("intercept c1 - --model m"));
  EXPECT_EQ(ic.prompt, "-");
  EXPECT_EQ(ic.model, "m");
  // Without the `--`, the same `-x` is refused as an unexpected argument.
  EXPECT_EQ(command_of<Intercept>(*run("intercept c1 -- -x")).prompt, "-x");
  ic = command_of<Intercept>(*run("intercept c1 hi --interrupt --no-wait"));
  EXPECT_TRUE(ic.delivery.interrupt && ic.delivery.no_wait);
  // An empty text is a given value: the field is set to "" and not left unset.
  EXPECT_EQ(command_of<Intercept>(*run("intercept c1 --connection ''")).connection, "");
  EXPECT_TRUE(command_of<Intercept>(*run("intercept c1 --options --json")).options);

  auto bm = command_of<bookmarks::Command>(*run("bookmarks --json open 3"));
  // This flag stands before the subcommand, so it is the one of bookmarks itself. The flag of the
  // same name after `open` would be stored with that subcommand.
  EXPECT_TRUE(bm.json);
  EXPECT_EQ(std::get<bookmarks::Open>(*bm.command).id, "3");
  bm = command_of<bookmarks::Command>(*run("bookmarks add --target X"));
  EXPECT_EQ(std::get<bookmarks::Add>(*bm.command).target, "X");
  bm = command_of<bookmarks::Command>(*run("bookmarks add --chat ''"));
  EXPECT_EQ(std::get<bookmarks::Add>(*bm.command).chat, "");

  // `--save` and `-o` need each other: either one without the other is refused for the missing
  // half.
  auto img = command_of<images::Command>(*run("images 42 --save +3 -o out.png --force"));
  EXPECT_EQ(img.save, 3u);
  EXPECT_EQ(img.output, std::filesystem::path("out.png"));
  EXPECT_TRUE(img.force);
  // Zero passes the grammar, which sets no lower limit above it. A short option may carry its
  // value without a space, so `-oout.png` equals `-o out.png`.
  EXPECT_EQ(command_of<images::Command>(*run("images 42 --save 0 -oout.png")).save, 0u);

  auto hist = command_of<History>(*run("history --json"));
  EXPECT_TRUE(hist.json && !hist.command);
  hist = command_of<History>(*run("history rm --all --yes"));
  // `--all` takes the place of the ID. With neither of them, `history rm --yes` is refused, and
  // with both there is a conflict.
  EXPECT_TRUE(hist.command && !hist.command->id && hist.command->all && hist.command->yes);

  auto imp = command_of<Import>(*run("import"));
  // Each part of this `||` chain has to be false, which is why the last one is written as "not
  // empty": an import without `--from` must leave the list empty.
  EXPECT_FALSE(imp.review.dry_run || imp.review.yes || imp.json || imp.remote || !imp.from.empty());
  EXPECT_TRUE(command_of<Import>(*run("import --dry-run")).review.dry_run);
  imp = command_of<Import>(*run("import --from codex --from claude --yes"));
  // Repeated sources keep the order of the line, codex before claude. One value names one source;
  // `claude,codex` is not split at the comma.
  EXPECT_EQ(imp.from, (std::vector<ImportSource>{ImportSource::codex, ImportSource::claude}));
  EXPECT_TRUE(imp.review.yes);

  auto t = command_of<Timing>(*run("timing --json 7"));
  EXPECT_EQ(t.id, "7");
  EXPECT_TRUE(t.json);
  command_of<Log>(*run("log"));
}

// Help is tested as text a reader sees: which commands are listed, in which order, and what stays
// out of the list though it still parses.
TEST(CliGrammar, HelpWhenBareAndHiddenCommands) {
  // Commands that need a subcommand show their help on standard error, status 2.
  for (const char* name : {"config", "repo", "sign-in", "app", "sync", "pane", "terminal", "notifications", "account",
                           "org", "share", "jobs"}) {
    auto r = run(name);
    ASSERT_FALSE(r) << name;
    // The kind is checked because a bare group and a request for `--help` both come back as
    // errors. This kind is the one for a line that lacked its subcommand.
    EXPECT_EQ(r.error().kind, grammar::UsageErrorKind::display_help_on_missing_argument_or_subcommand) << name;
    EXPECT_NE(r.error().render().find(std::string("Usage: olva ") + name + " <COMMAND>"), std::string::npos) << name;
  }

  auto help = run("--help");
  ASSERT_FALSE(help);
  EXPECT_TRUE(help.error().to_stdout());
  std::string text = help.error().render();
  std::string listed;
  // "Commands:\n" is ten characters long, so reading starts at the first row of the list.
  std::istringstream in(text.substr(text.find("Commands:\n") + 10));
  // A row starts with two spaces, then the name, then padding. For "  usage  ..." the next space
  // is found at 7, so five characters from position 2 give "usage". The blank row after the list
  // ends the loop.
  for (std::string row; std::getline(in, row) && !row.empty();) listed += row.substr(2, row.find(' ', 2) - 2) + " ";
  // Compares names and order at once. Adding, hiding or moving a top-level command changes this
  // string.
  EXPECT_EQ(listed,
            "usage interactions catalog repo update config agents doctor integrations browser files machine note "
            "guide reminders notebook account org share recent images history import help ");

  // The list of repo shows `ls` but must not mention `install-git` anywhere in the text.
  auto repo = run("repo --help");
  std::string repo_help = repo.error().render();
  EXPECT_NE(repo_help.find("  ls"), std::string::npos);
  EXPECT_EQ(repo_help.find("install-git"), std::string::npos);

  // A hidden command's own help works, with its long form on --help.
  auto timing = run("timing --help");
  EXPECT_NE(timing.error().render().find("Show measured activity time in a saved conversation"), std::string::npos);
  // `-h` gives the short text and `--help` the long one, so a phrase found only in the long
  // description must be missing from the first.
  std::string notify_short = run("notify -h").error().render();
  std::string notify_long = run("notify --help").error().render();
  EXPECT_EQ(notify_short.find("For the rare thing"), std::string::npos);
  EXPECT_NE(notify_long.find("For the rare thing"), std::string::npos);
  // `--set` is accepted, as the record tests show, but is left out of the help.
  EXPECT_EQ(run("config machine --help").error().render().find("--set"), std::string::npos);
  // A global option of the parent is shown in the help of the subcommand too.
  EXPECT_NE(run("notebook ls --help").error().render().find("--json"), std::string::npos);
  EXPECT_NE(run("machine --help").error().render().find("device-access-status.\nEach has its own --help.\n"),
            std::string::npos);
  // `help` works inside a group as well and names the full path in its usage line.
  EXPECT_NE(run("terminal help stop").error().render().find("Usage: olva terminal stop"), std::string::npos);

  std::string imp = run("import --help").error().render();
  // Positions in the text are compared, so this checks the order in which the options are shown.
  EXPECT_LT(imp.find("--dry-run"), imp.find("--yes"));
  EXPECT_LT(imp.find("--yes"), imp.find("--from"));
  EXPECT_NE(run("doctor install --help").error().render().find("[possible values: wx, agent-support, olva, git, rg]"),
            std::string::npos);
  EXPECT_NE(run("interactions --help").error().render().find("How many of the newest to show [default: 50]"),
            std::string::npos);
}

// A line in the first list only has to parse and be read; its values are not looked at. The
// refused lines show the limits beside it: `machine check box --org acme` passes, while `machine
// check --org acme` lacks a machine, and `--sso google` passes while `Google` does not, because
// choices are matched by case.
TEST(CliGrammar, OrganizationMachineAndCatalogGrammar) {
  // Lines that parse (and then meet a handler that is not built yet) and lines refused before that.
  for (const char* line : {"org new acme", "org new acme --sso google", "org secret needs acme tok --path /p --vault v",
                           "org catalog add x=github:x/y --org acme", "org restore acme --from f", "org invites",
                           "machine access box", "machine logins box", "machine look", "machine look box --json",
                           "machine resources box", "machine schedules --json", "machine check box --org acme",
                           "machine check --remote me@host", "machine scaffold web", "machine apps add box x",
                           "catalog", "catalog cloud --only olva --json", "catalog --show olva/x --source a=x --source b=y"})
    EXPECT_TRUE(run(line)) << line;
  const std::pair<const char*, const char*> refused[] = {
      {"org bogus", "error: unrecognized subcommand 'bogus'"},
      {"org ls acme", "error: unexpected argument 'acme' found"},
      {"org invites acme", "error: unexpected argument 'acme' found"},
      {"org new", "error: the following required arguments were not provided:"},
      {"org new acme --sso Google", "error: invalid value 'Google' for '--sso <SSO>'"},
      {"org secret bogus", "error: unrecognized subcommand 'bogus'"},
      {"org catalog add acme x=github:x/y", "error: unexpected argument 'x=github:x/y' found"},
      {"machine schedule box", "error: unrecognized subcommand 'schedule'"},
      {"machine look --watch --json", "error: the argument '--watch' cannot be used with '--json'"},
      {"machine check box --remote h", "error: the argument '[MACHINE]' cannot be used with '--remote <HOST>'"},
      {"machine check --org acme", "error: the following required arguments were not provided:"},
      {"machine resources box extra", "error: unexpected argument 'extra' found"},
      {"machine scaffold", "error: the following required arguments were not provided:"},
      {"catalog a b", "error: unexpected argument 'b' found"},
      {"catalog a --show b", "error: the argument '[QUERY]' cannot be used with '--show <SHOW>'"},
      {"catalog --only Olva", "error: invalid value 'Olva' for '--only <ONLY>'"},
  };
  for (const auto& [line, first] : refused) {
    auto r = run(line);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(first_line(r.error()), first) << line;
  }
  // Groups one level down follow the rule of the top-level ones: without a subcommand they answer
  // with their help.
  for (const char* group : {"org secret", "org catalog", "org sso", "org ca", "machine apps", "machine folders"}) {
    auto r = run(group);
    ASSERT_FALSE(r) << group;
    EXPECT_EQ(r.error().kind, grammar::UsageErrorKind::display_help_on_missing_argument_or_subcommand) << group;
  }
  // The help lists the hidden names nowhere but in the after-help.
  std::string org_help = run("org --help").error().render();
  // The spaces around the name matter. They match a row of the command list, while the after-help
  // names restore with other characters around it and may do so.
  EXPECT_EQ(org_help.find("  restore "), std::string::npos);
  EXPECT_NE(org_help.find("  secret   Encrypted credentials"), std::string::npos) << org_help;
  std::string machine_help = run("machine --help").error().render();
  EXPECT_EQ(machine_help.find("  logins "), std::string::npos);
  // The list keeps a set order, so a command with a smaller position must be shown earlier.
  EXPECT_LT(machine_help.find("  give "), machine_help.find("  apps "));
  EXPECT_LT(machine_help.find("  schedules "), machine_help.find("  scaffold "));
}

// A line parsed with the root built only as far as it reaches gives what the whole root gives:
// the same command and values, or the same report, word for word.
TEST(CliGrammar, TheRootBuiltForALineParsesItAsTheWholeRootDoes) {
  // The lines cover the places where a partly built root could differ: version flags with
  // something after them, help for the root and for one command, unknown or misspelt names such as
  // `guid`, root options before a command, words after `--`, and the empty line.
  const char* lines[] = {
      "--version", "-V", "-v", "--version --agent x", "--version=1", "-Vx", "guide", "guide views", "guide --help",
      "guide nothing", "runtime", "runtime --session-socket main", "log", "machine services backups", "machine",
      "agents exec claude -- --version", "integrations run gh --", "org help", "help", "help guide", "--help",
      "-h", "stop", "guid", "--agent codex account status", "--model m", "-p hi", "", "account status --json",
      "notebook ls --of",
  };
  for (const char* line : lines) {
    const auto words = split(line);
    // The builder gets the same words as the parser, since they decide how much of the tree is
    // built. Both trees then parse one and the same vector.
    const Command narrow = build_root_command_for(Command("olva"), words);
    auto whole = grammar::parse(root(), words, "olva");
    auto built = grammar::parse(narrow, words, "olva");
    // The verdicts have to agree before anything else is compared. After this, one test of `whole`
    // tells which side of both results may be read.
    ASSERT_EQ(bool(whole), bool(built)) << line;
    if (!whole) {
      // Whole reports are compared, so a usage line or a suggestion that depends on commands left
      // out of the narrow tree would show up here.
      EXPECT_EQ(whole.error().render(), built.error().render()) << line;
      EXPECT_EQ(whole.error().exit_code(), built.error().exit_code()) << line;
      continue;
    }
    auto a = read_cli(*whole);
    auto b = read_cli(*built);
    ASSERT_EQ(bool(a), bool(b)) << line;
    // Both readers refused, so there are no records to compare.
    if (!a) continue;
    ASSERT_EQ(a->command.has_value(), b->command.has_value()) << line;
    // `index()` tells which command was read, not what its record holds. Agent and model are
    // compared below as values of the root itself.
    if (a->command) EXPECT_EQ(a->command->index(), b->command->index()) << line;
    EXPECT_EQ(a->agent, b->agent) << line;
    EXPECT_EQ(a->model, b->model) << line;
  }
}

// Every command the guide and the top-level help send a reader to exists: written as a command line
// (placeholders filled in), it parses, or at worst asks for what is missing.
TEST(CliGrammar, CommandsNamedInTextsParse) {
  // The view points into the shared root, which lives as long as the program, so it stays valid
  // through the loops.
  std::vector<std::string_view> texts = {root().after_help_text};
  for (const auto& e : dispatch::guide_entries()) texts.push_back(e.text);
  int checked = 0;
  for (std::string_view text : texts) {
    // Finds each command quoted in backticks. The search goes on one character after the last hit,
    // so a text may name any number of commands.
    for (std::size_t at = text.find("`olva "); at != std::string_view::npos; at = text.find("`olva ", at + 1)) {
      auto end = text.find('`', at + 1);
      // A quotation that is opened and not closed stops the test, since the lengths below are
      // counted from `end`.
      ASSERT_NE(end, std::string_view::npos);
      std::vector<std::string> words;
      // The opening backtick, "olva" and the space are six characters, which are skipped. For
      // "`olva ls`" at 0 the closing backtick is at 8, so two characters from 6 give "ls".
      for (auto& w : split(std::string(text.substr(at + 6, end - at - 6))))
        words.push_back(w.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos ? "x" : w);
      std::string line = std::string(text.substr(at + 1, end - at - 1));
      auto r = grammar::parse(root(), words, "olva");
      if (!r) {
        // Two refusals are allowed, since a text may name a group or leave out an argument. An
        // unknown command or option is of another kind and fails the test, with the quoted line
        // printed.
        auto kind = r.error().kind;
        EXPECT_TRUE(kind == grammar::UsageErrorKind::display_help_on_missing_argument_or_subcommand ||
                    kind == grammar::UsageErrorKind::missing_required_argument)
            << line << "\n" << r.error().render();
      }
      ++checked;
    }
  }
  // Guards the scan itself: if the quoting in the texts changed and nothing was found, the loops
  // would pass without testing anything. More than forty commands must have been parsed.
  EXPECT_GT(checked, 40);
}

}  // namespace
}  // namespace olva::cli
