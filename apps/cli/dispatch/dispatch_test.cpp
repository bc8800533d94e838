/*
 * Checks command runs from the outside and the helpers behind them directly. A run changes the
 * environment, the standard streams and the log of its process, so the run tests fork: the child
 * sets up its own home and files, runs the command and leaves through _exit, and the parent then
 * compares status, output and log. The grammar tests read command lines through the real root
 * command, run the accepted ones in such a child and compare the first line of the refusals. The
 * last tests call rendering, routing and agent state functions in the test process itself.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/json/parse.h"
#include "base/log/log.h"
#include "base/testing/temp.h"
#include "cli/dispatch/agent_state.h"
#include "cli/dispatch/answered.h"
#include "cli/dispatch/chat_start.h"
#include "cli/dispatch/guide.h"
#include "cli/dispatch/run.h"
#include "cli/grammar/parser.h"
#include "cli/root.h"

namespace olva::cli::dispatch {
namespace {

namespace fs = std::filesystem;

// Reads a whole file unchanged. A file that cannot be opened gives an empty string, not an error,
// so a check that a text is empty also passes when the file was never created.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using base::testing::TempDir;

/// Forks once what this process has buffered is written, so that the child, which flushes its
/// streams as a run ends, does not write the parent's output a second time.
pid_t fork_flushed() {
  std::fflush(nullptr);
  return ::fork();
}

/// What a whole run did in a process of its own, as the console program's entry drives it.
struct ChildRun {
  // Stays -1 when the child did not end in time. A normal exit gives 0 to 255 and a death by
  // signal gives 128 plus the signal, so -1 cannot be mistaken for either.
  int status = -1;
  std::string out, err, log;
};

/// `before` runs in the child, on its runtime, before the command.
ChildRun run_in_child(Cli cli, const std::vector<std::pair<std::string, std::string>>& env = {},
                      const std::function<void(base::async::Runtime&)>& before = {}) {
  // Made before the fork, so parent and child agree on the paths. The child leaves through _exit,
  // which skips destructors, so its copy of this object is not destroyed and only the parent's is.
  TempDir dir;
  const fs::path out = dir.path() / "out", err = dir.path() / "err", home = dir.path() / "home";
  pid_t pid = fork_flushed();
  if (pid == 0) {
    ::setenv("OLVA_HOME", home.c_str(), 1);
    ::unsetenv("OLVA_RELAY");
    ::unsetenv("OLVA_LOG");
    // Applied after the defaults above, so a case can replace them: the relay cases set OLVA_RELAY
    // again, and the log path test puts its own directory in OLVA_HOME.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // Standard output and standard error go to separate files, so a test can tell an answer from a
    // report. Files also hold output of any length while the parent merely waits, where a full
    // pipe would block the child.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Started after OLVA_HOME is set, because the parent looks for the log under that home, and
    // after the redirection, so nothing from here on reaches the test's own console.
    base::log::init_logging(base::log::Surface::cli, "0.1.124");
    int status = 0;
    {
      // As the entry does: the status comes back, the runtime shuts down, then the process ends.
      base::async::Runtime runtime(2);
      // Called on the child's main thread with the runtime already up, so it can spawn tasks and
      // wait for them before the command starts.
      if (before) before(runtime);
      // False stands for an ordinary run, which reports its failure and returns a status. The
      // hand-over test passes true and expects the run to hold instead.
      std::atomic<bool> handed_over{false};
      status = runtime.block_on(run_command(std::move(cli), handed_over));
      runtime.shutdown();
    }
    // _exit does not flush the stdio buffers, so what the command left in them has to be written
    // here or the parent would miss it.
    std::fflush(nullptr);
    ::_exit(status);
  }
  ChildRun r;
  int wstatus = 0;
  for (int i = 0; i < 1000; ++i) {  // at most 10 seconds
    // With WNOHANG the call gives 0 while the child still runs and its pid once it has ended and
    // been collected, so the loop can keep a deadline that a blocking wait could not.
    if (::waitpid(pid, &wstatus, WNOHANG) == pid) {
      // An exit with 1 is reported as 1; a child ended by SIGKILL, signal 9, is reported as 137,
      // the way shells number it.
      r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The deadline passed. The child is killed and collected so that it does not linger, and the
  // status stays -1, which fails the comparison in the test.
  if (r.status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  }
  // Read after the child has ended, so the files are complete.
  r.out = slurp(out);
  r.err = slurp(err);
  // Looks under the home made here. A case that sets its own OLVA_HOME logs elsewhere and finds
  // this text empty.
  r.log = slurp(home / "log" / "olva.jsonl");
  return r;
}

// Gives a command line result with the command set and the top-level options at their defaults, as
// if the command had been typed alone.
Cli with(Commands c) {
  Cli cli;
  cli.command = std::move(c);
  return cli;
}

/// Holds `sleep 60` (the leader of its own process group) until the task is destroyed, as a
/// command's background work holds its children; tells the child's pid through `pid_out`.
base::async::Task<void> hold_a_child(int pid_out, std::shared_ptr<std::promise<void>> started) {
  auto child = base::async::Command("sleep").arg("60").spawn();
  // A failed spawn sends -1 through the pipe instead of nothing, so the test stops at its check
  // for a positive pid and not at a short read.
  pid_t pid = child ? child->id() : -1;
  (void)!::write(pid_out, &pid, sizeof pid);
  ::close(pid_out);
  // Comes after the pid is in the pipe, so whoever waits on the future knows that the child exists
  // and that its pid can be read.
  started->set_value();
  // Suspends here with the child object in the coroutine's frame. The sleep is far longer than the
  // test, so the child ends in time only if the frame is destroyed and takes it along.
  if (child) (void)co_await child->wait();
}

// Checks that a failing command also ends the background work of its runtime. The child process
// spawns a task that holds a sleep, the command then fails, and the parent reads the sleep's pid
// from a pipe to see whether its process group is gone.
TEST(Run, AFailedCommandLeavesNoChildProcessBehind) {
  // Created before the fork, so both processes have both ends. The pid stays in the pipe's buffer
  // until the parent reads it after the run has ended.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ChildRun r = run_in_child(with(Update{}), {}, [&](base::async::Runtime& runtime) {
    ::close(fds[0]);
    // Shared between this callback and the task: the callback may return while set_value is still
    // finishing on a runtime thread, and the task's own reference keeps the promise alive until
    // then.
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    // check-code: allow detached-task (the command's runtime must end this task itself)
    runtime.spawn(hold_a_child(fds[1], started));
    // Without this wait the command could fail before the sleep was started, and the test would
    // check nothing.
    ready.wait();
  });
  ::close(fds[1]);
  pid_t pid = -1;
  // The parent has closed its own write end, so a child that ended without sending a pid gives end
  // of file and a failed check here, not a read that blocks.
  ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(fds[0]);
  // The pid is negated below to address a group. Zero or -1 would turn that into a signal for the
  // wrong processes, so the test stops here unless the pid is positive.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "olva: update is not available in this build\n");
  // The process ended through its destructors: the child's whole group is gone, not orphaned.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 delivers nothing and merely asks whether the group exists; ESRCH means that no
    // process of it is left. The loop allows about a second, since a killed process stays visible
    // until it is collected.
    gone = ::kill(-pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "sleep " << pid << " outlived the failed command";
  // Ends the leftover sleep when the check failed, so a failing test does not leave it running for
  // the rest of its minute.
  if (!gone) ::kill(-pid, SIGKILL);
}

// Runs a command that is refused and follows the failure to the three places it shows: the exit
// status, one line on standard error and a warning in the log. Standard output has to stay empty,
// so that a script reading it gets no error text.
TEST(Run, FailedCommandIsLoggedReportedAndEndsWithStatusOne) {
  ChildRun r = run_in_child(with(Update{}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "olva: update is not available in this build\n");
  // Every line is one JSON object whose leading keys come in the line format's order.
  bool found = false;
  std::istringstream lines(r.log);
  for (std::string line; std::getline(lines, line);) {
    auto v = base::json::parse(line);
    ASSERT_TRUE(v && v->is_object()) << line;
    std::vector<std::string> keys;
    for (const auto& m : v->as_object()) keys.push_back(m.key);
    // Stops before the range below, which takes the first six keys and would run past the end of a
    // shorter list.
    ASSERT_GE(keys.size(), 6u) << line;
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6),
              (std::vector<std::string>{"t", "level", "surface", "version", "pid", "target"}))
        << line;
    const auto* msg = v->find("msg");
    // Other lines may be in the log as well, so the failure is picked out by its message and the
    // rest are checked for their leading keys alone.
    if (msg && msg->is_string() && msg->as_string() == "command failed") {
      found = true;
      EXPECT_EQ(v->find("level")->as_string(), "WARN");
      EXPECT_EQ(v->find("target")->as_string(), "olva");
      // The last two keys have to be msg and then error, so fields added to this line belong
      // between the six leading keys and msg.
      EXPECT_EQ(keys.back(), "error");
      EXPECT_EQ(keys[keys.size() - 2], "msg");
      EXPECT_EQ(v->find("error")->as_string(), "update is not available in this build");
    }
  }
  // Fails when the log is empty or missing: the loop would then have run without checking a line.
  EXPECT_TRUE(found) << r.log;
}

// Runs a table of commands that the run answers itself or refuses, one process for each. It also
// fixes which check comes first: with OLVA_RELAY set, ls and pane rename are refused for relaying,
// while pane swap still says that it is not available, and an empty OLVA_RELAY counts as no relay.
TEST(Run, CommandsAnsweredByTheRunAndTheirRefusals) {
  Cli print_continue;
  // Assigning a typed empty optional engages the outer one, which means that the option was given
  // without a value. Assigning nullopt would mean that it was not given.
  print_continue.print = std::optional<std::string>{};
  print_continue.carry_on = std::optional<std::string>{};
  Cli chat;
  chat.model = "m";
  // Holds the same pair of options that is refused in print_continue, now beside a command. The
  // command is expected to answer normally, so the chat options must not be checked when there is
  // one.
  Cli options_with_command = with(Runtime{});
  options_with_command.model = "m";
  options_with_command.print = std::optional<std::string>{};
  options_with_command.carry_on = std::optional<std::string>{};
  Cli blank_prompt;
  // A space and a tab are given text but trim to nothing, so the prompt counts as missing.
  blank_prompt.print = std::optional<std::string>(" \t");
  Cli print;
  // Passes the prompt check, so the run gets as far as the refusal of the print mode itself.
  print.print = std::optional<std::string>("hello");
  Runtime bad_session;
  bad_session.session_socket = "..";
  // Asks for two answers at once. The expected output is the socket path, so the socket is
  // answered before mux, and a WX_SOCKET that is not empty is printed as it stands, without the
  // session name.
  Runtime socket_and_mux;
  socket_and_mux.session_socket = "main";
  socket_and_mux.mux = true;
  Runtime long_session;
  // 128 characters is the longest name accepted. Its case also sets WX_SOCKET to an empty text,
  // which counts as not set, and expects the path built from the runtime directory, with the user
  // ann-1 written as ann1.
  long_session.session_socket = std::string(128, 's');
  // File links resolve on this machine: a file URL, a path and a path that names nothing.
  const std::string here = std::filesystem::canonical("/proc/self/cwd").string();
  Runtime link;
  // The localhost part and the trailing /./ both have to go: the answer is the plain directory
  // path.
  link.resolve_file_link = "file://localhost" + here + "/./";
  Runtime missing_link;
  missing_link.resolve_file_link = "/nonexistent/x";
  Runtime links;
  // Three links give three answers in the same order. The mail link names no file and becomes null
  // in its place, and the #top after the path is dropped.
  links.resolve_file_links = {here, "mailto:a@b", here + "#top"};
  // env is laid over the defaults of run_in_child. err is compared whole, but out_start is a
  // prefix, so an empty one accepts whatever was printed.
  struct Case {
    const char* name;
    Cli cli;
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string err;
    std::string out_start;
  } cases[] = {
      {"runtime", with(Runtime{}), {}, 0, "", "olva-runtime 12 0.1.124\n"},
      {"chat options beside a command", std::move(options_with_command), {}, 0, "", "olva-runtime 12 0.1.124\n"},
      {"bad session", with(bad_session), {}, 1, "olva: Enter a valid session name\n", ""},
      {"socket before mux", with(socket_and_mux), {{"WX_SOCKET", "/run/w.sock"}}, 0, "", "/run/w.sock\n"},
      {"socket of a session", with(long_session), {{"WX_SOCKET", ""}, {"USER", "ann-1"}, {"XDG_RUNTIME_DIR", "/run/u"}},
       0, "", "/run/u/olva/wexel-core-ann1-" + std::string(128, 's') + ".sock\n"},
      {"file link", with(link), {}, 0, "", R"({"type":"file_link","path":")" + here + "\"}\n"},
      {"missing file link", with(missing_link), {}, 0, "",
       R"({"type":"error","message":"Could not open /nonexistent/x: No such file or directory"}
)"},
      {"file links", with(links), {}, 0, "", R"([")" + here + R"(",null,")" + here + "\"]\n"},
      {"ls relayed", with(session::Ls{}), {{"OLVA_RELAY", "1"}}, 1,
       "olva: relaying from this machine is not supported\n", ""},
      {"ls empty relay", with(session::Ls{}), {{"OLVA_RELAY", ""}}, 1, "olva: ls is not available in this build\n", ""},
      {"pane rename relayed", with(Pane{Unbuilt{{"rename"}, {"x"}}}), {{"OLVA_RELAY", "box"}}, 1,
       "olva: relaying from this machine is not supported\n", ""},
      {"pane swap relayed", with(Pane{Unbuilt{{"swap"}, {}}}), {{"OLVA_RELAY", "box"}}, 1,
       "olva: pane swap is not available in this build\n", ""},
      {"machine alone", with(Machine{}), {}, 1, "olva: machine look is not available in this build\n", ""},
      {"guide", with(Guide{}), {}, 0, "", "commands  commands worth knowing and the names they take\n"},
      {"print continue", std::move(print_continue), {}, 1,
       "olva: --continue needs an id with -p: there is no screen to pick one on. `olva history` lists them\n", ""},
      {"chat", std::move(chat), {}, 1, "olva: the chat screen is not available in this build\n", ""},
      {"blank prompt", std::move(blank_prompt), {}, 1, "olva: there is no prompt: provide text, or send it on stdin\n", ""},
      {"print", std::move(print), {}, 1, "olva: the print mode is not available in this build\n", ""},
  };
  for (auto& c : cases) {
    // Moves the parsed options out of the table, which is why the loop takes its cases by a
    // reference that is not const.
    ChildRun r = run_in_child(std::move(c.cli), c.env);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << c.name << ": " << r.out;
  }
}

/// Parses a whole command line, words split at spaces ('' is an empty word), and reads it.
grammar::ParseResult<Cli> parse_line(const std::string& line) {
  // Built on the first call and then reused by the later ones in the process. What a line may read
  // from the environment is therefore not fixed by the value it had on that first call.
  static const grammar::Command root = build_root_command(grammar::Command("olva"));
  std::vector<std::string> words;
  std::istringstream in(line);
  // Splitting at blanks cannot produce an empty word, so two quotes stand for one. No other
  // quoting is understood: a quoted text with a space in it would become two words with their
  // quotes.
  for (std::string w; in >> w;) words.push_back(w == "''" ? "" : w);
  auto m = grammar::parse(root, words, "olva");
  // A refusal by the grammar goes back unchanged. A line that passes still has to be read by
  // read_cli, whose result has the same type, so callers handle both in one way.
  if (!m) return std::unexpected(m.error());
  return read_cli(*m);
}

/// Commands whose subsystem is not built take their own arguments: a well-formed line is answered
/// with status 1 and the not-available report naming the command, a malformed one is a usage error.
void expect_unbuilt_grammar(const std::vector<std::pair<std::string, std::string>>& accepted,
                            const std::vector<std::pair<std::string, std::string>>& refused) {
  // The second text is the command's full path without its arguments, as the report names it. A
  // failed ASSERT leaves this helper, so the remaining lines of the same call are then not
  // checked.
  for (const auto& [line, named] : accepted) {
    auto cli = parse_line(line);
    ASSERT_TRUE(cli) << line << "\n" << cli.error().render();
    // Each accepted line costs a forked process. The run proves that the arguments lead to the
    // intended command, which parsing alone would not show.
    ChildRun r = run_in_child(std::move(*cli));
    EXPECT_EQ(r.status, 1) << line;
    EXPECT_EQ(r.err, "olva: " + named + " is not available in this build\n") << line;
  }
  // Refused lines are parsed and not run: the refusal has to come before a command exists.
  for (const auto& [line, first] : refused) {
    auto cli = parse_line(line);
    ASSERT_FALSE(cli) << line;
    std::string text = cli.error().render();
    // Compares the first line alone; a text without a line break is taken whole. For missing
    // arguments that line is the same whichever one is missing, so these entries do not prove
    // which argument the message goes on to name.
    EXPECT_EQ(text.substr(0, text.find('\n')), first) << line;
    // The pointer to the help may stand anywhere in the text, since the lines between it and the
    // first one differ by error.
    EXPECT_NE(text.find("try '--help'"), std::string::npos) << line << "\n" << text;
  }
}

TEST(UnbuiltGrammar, AccountAndUsage) {
  expect_unbuilt_grammar(
      {{"account signup --sso google", "account signup"},
       {"account signup a@b.c -y --accept-terms --first Ann", "account signup"},
       {"account login --locked --email a@b.c --another --server https://x", "account login"},
       {"account name --last ''", "account name"},
       {"account verify", "account verify"},
       {"account listen --since 42", "account listen"},
       {"account switch", "account switch"},
       {"account rm a@b.c --yes", "account rm"},
       {"account keys --export id.txt", "account keys"},
       {"account token new --kind agent --scope records.read --scope org.admin", "account token new"},
       {"account factors rm f1", "account factors rm"},
       {"account devices approve CODE --full --org acme", "account devices approve"},
       {"account devices grant box --org acme --vault v", "account devices grant"},
       {"account devices forget -y", "account devices forget"},
       {"usage --org acme", "usage"},
       {"usage --org acme --range this-week --kind ai --offset 100", "usage"},
       {"usage --org acme --from 2026-01-01 --through 2026-01-31 --json", "usage"}},
      {{"account bogus", "error: unrecognized subcommand 'bogus'"},
       {"account signup", "error: the following required arguments were not provided:"},
       {"account signup a@b.c --sso google", "error: the argument '[EMAIL]' cannot be used with '--sso <SSO>'"},
       {"account signup --sso okta", "error: invalid value 'okta' for '--sso <SSO>'"},
       {"account login --on box --json", "error: the argument '--on <MACHINE>' cannot be used with '--json'"},
       {"account login --sso microsoft --email a@b.c",
        "error: the argument '--sso <SSO>' cannot be used with '--email <ADDRESS>'"},
       {"account name", "error: the following required arguments were not provided:"},
       {"account email", "error: the following required arguments were not provided:"},
       {"account rm a@b.c -y", "error: unexpected argument '-y' found"},
       {"account listen --since abc", "error: invalid value 'abc' for '--since <ID>': invalid digit found in string"},
       {"account ls extra", "error: unexpected argument 'extra' found"},
       {"account token new --scopes org.admin", "error: unexpected argument '--scopes' found"},
       {"account token new --scope records", "error: invalid value 'records' for '--scope <SCOPE>'"},
       {"account devices grant box", "error: the following required arguments were not provided:"},
       {"usage", "error: the following required arguments were not provided:"},
       {"usage --org acme --range today --from 2026-01-01",
        "error: the argument '--range <RANGE>' cannot be used with '--from <FROM>'"},
       {"usage --org acme --from 2026-01-01", "error: the following required arguments were not provided:"},
       {"usage --org acme --offset x", "error: invalid value 'x' for '--offset <OFFSET>': invalid digit found in string"},
       {"usage --org acme words", "error: unexpected argument 'words' found"}});
}

// --done takes several paths and may be repeated, but --due may be given once. A property needs a
// key before its equals sign: a=b=c passes and =v does not. Priority 2 is taken and 4 is outside 1
// to 3. --view without --choices, and --text without --update on sync file, are refused for a
// missing argument.
TEST(UnbuiltGrammar, NoteAndSync) {
  expect_unbuilt_grammar(
      {{"note buy milk --due fri --tag home --tag shop --priority 2", "note"},
       {"note --choices --task --view Open", "note"},
       {"note --done a.md b.md --done c.md", "note"},
       {"note - --set status=Todo --set a=b=c --attach - --attach x.png", "note"},
       {"note hi there --ask --attach f", "note"},
       {"sync file notes.md", "sync file"},
       {"sync file notes.md --update --text hello", "sync file"}},
      {{"note", "error: the following required arguments were not provided:"},
       {"note x --task --note", "error: the argument '--task' cannot be used with '--note'"},
       {"note --view Open", "error: the following required arguments were not provided:"},
       {"note x --done a.md", "error: the argument '[TEXT]...' cannot be used with '--done <PATH>...'"},
       {"note x --in a --notebook b", "error: the argument '--in <PATH>' cannot be used with '--notebook <NOTEBOOK>'"},
       {"note x --priority 4", "error: invalid value '4' for '--priority <LEVEL>': 4 is not in 1..=3"},
       {"note x --set =v", "error: invalid value '=v' for '--set <KEY=VALUE>': =v is not a property: write it as key=value"},
       {"note x --due a --due b", "error: the argument '--due <WHEN>' cannot be used multiple times"},
       {"sync file", "error: the following required arguments were not provided:"},
       {"sync file a --text t", "error: the following required arguments were not provided:"},
       {"sync file a b", "error: unexpected argument 'b' found"}});
}

// files runs without arguments, but many of its options lean on another: --directory, --yes or
// --pane 7 alone is refused. --resolve-note takes two values each time it is given, so two uses
// give two pairs and a single value is an error. An empty --templates-folder is a value like
// another and is accepted.
TEST(UnbuiltGrammar, Files) {
  expect_unbuilt_grammar(
      {{"files", "files"},
       {"files ~/n --notes", "files"},
       {"files --property-help due", "files"},
       {"files notes/today.md --insert-template weekly", "files"},
       {"files --resolve-note a.md b --resolve-note c.md d", "files"},
       {"files --create x --view table --examples", "files"},
       {"files --create x --template t", "files"},
       {"files --search invoice --hidden", "files"},
       {"files deploy.sh --run --yes", "files"},
       {"files --encrypt f --for team --org acme --yes", "files"},
       {"files --archive src --format zip --output a.zip", "files"},
       {"files --templates-folder ''", "files"}},
      {{"files a b", "error: unexpected argument 'b' found"},
       {"files --pane 7", "error: the following required arguments were not provided:"},
       {"files . --pane 7 --create a.txt", "error: the argument '--pane <ID>' cannot be used with '--create <PATH>'"},
       {"files --create x --markdown --directory",
        "error: the argument '--markdown' cannot be used with '--directory'"},
       {"files --directory", "error: the following required arguments were not provided:"},
       {"files --view table --notes", "error: the argument '--view <NAME>' cannot be used with '--notes [<QUERY>]'"},
       {"files --notes meeting --backlinks a.md",
        "error: the argument '--notes [<QUERY>]' cannot be used with '--backlinks <PATH>'"},
       {"files --resolve-note a.md", "error: 2 values required by '--resolve-note <FROM>...'; only 1 was provided"},
       {"files --yes", "error: the following required arguments were not provided:"},
       {"files --archive x --yes", "error: the following required arguments were not provided:"},
       {"files --encrypt f --decrypt g", "error: the argument '--encrypt <PATH>' cannot be used with '--decrypt <PATH>'"},
       {"files --decrypt f --for team", "error: the following required arguments were not provided:"},
       {"files --archive x --format rar", "error: invalid value 'rar' for '--format <FORMAT>'"}});
}

// Sharing a pane needs --org beside --to, and a share of a file accepts --remote together with
// --pane but not without it. --dry-run and --yes exclude each other. --agents in the notification
// settings takes false and refuses yes, while --on may be repeated for several kinds.
TEST(UnbuiltGrammar, ShareAndNotifications) {
  expect_unbuilt_grammar(
      {{"share pane w1:p2 --org acme --to ann --access write --confirm-write", "share pane"},
       {"share file a.txt --org acme --to ann --pane 3 --remote box", "share file"},
       {"share invite 3 --org acme --to a@b.c --dry-run", "share invite"},
       {"share send s1 hello", "share send"},
       {"share sync s1 --update --text hi", "share sync"},
       {"share host", "share host"},
       {"notifications settings --on agents:phone --on reminders:email --agents false", "notifications settings"}},
      {{"share pane w1:p2 --to ann", "error: the following required arguments were not provided:"},
       {"share pane w1:p2 --org acme --to ann --access admin", "error: invalid value 'admin' for '--access <ACCESS>'"},
       {"share file a.txt --org acme --to ann --remote box", "error: the following required arguments were not provided:"},
       {"share invite 3 --org a --to b --dry-run --yes", "error: the argument '--dry-run' cannot be used with '--yes'"},
       {"share send s1", "error: the following required arguments were not provided:"},
       {"share host now", "error: unexpected argument 'now' found"},
       {"notifications settings --agents yes", "error: invalid value 'yes' for '--agents <AGENTS>'"},
       {"notifications source", "error: the following required arguments were not provided:"}});
}

// A move needs a destination, so --side left alone is refused, and a tab and a workspace cannot
// both be the destination. Values are matched by case: left passes and Left does not. swap needs
// both panes, and close takes no second one.
TEST(UnbuiltGrammar, Pane) {
  expect_unbuilt_grammar(
      {{"pane upgrade w1:p2 --restart", "pane upgrade"},
       {"pane move w1:p2 --tab t2 --side left --target-pane w1:p3", "pane move"},
       {"pane move t1 --whole-tab --new-workspace", "pane move"},
       {"pane swap w1:p2 w1:p3", "pane swap"},
       {"pane rename build --pane w1:p2", "pane rename"},
       {"pane rename-tab logs --tab t1", "pane rename-tab"}},
      {{"pane move w1:p2 --tab t2 --workspace w",
        "error: the argument '--tab <TAB>' cannot be used with '--workspace <WORKSPACE>'"},
       {"pane move w1:p2 --side left", "error: the following required arguments were not provided:"},
       {"pane move w1:p2 --tab t --side Left", "error: invalid value 'Left' for '--side <SIDE>'"},
       {"pane swap w1:p2", "error: the following required arguments were not provided:"},
       {"pane close a b", "error: unexpected argument 'b' found"}});
}

// desktop takes --remote before its subcommand, and the report still names desktop status.
// --restart passes with --stdin and is refused alone. For repo, --remote excludes --org on ls and
// --with-token on sign-in. app submit needs its second word, and --after has to be digits.
TEST(UnbuiltGrammar, RepoAppAndDesktop) {
  expect_unbuilt_grammar(
      {{"repo ls --org acme --json", "repo ls"},
       {"repo add --as web --org acme", "repo add"},
       {"repo open acme/web -a codex --split --remote box", "repo open"},
       {"repo install-git --remote box", "repo install-git"},
       {"app show panel.json --pane p1", "app show"},
       {"app read p1 --after 7", "app read"},
       {"app submit p1 {} --id s1", "app submit"},
       {"desktop --remote box status --json", "desktop status"},
       {"desktop password --stdin --restart", "desktop password"}},
      {{"repo ls --remote box --org acme", "error: the argument '--remote <MACHINE>' cannot be used with '--org <ORG>'"},
       {"repo sign-in --remote box --with-token",
        "error: the argument '--remote <MACHINE>' cannot be used with '--with-token'"},
       {"repo clone", "error: the following required arguments were not provided:"},
       {"app read p1 --after x", "error: invalid value 'x' for '--after <AFTER>': invalid digit found in string"},
       {"app submit p1", "error: the following required arguments were not provided:"},
       {"app render a b", "error: unexpected argument 'b' found"},
       {"desktop password --restart", "error: the following required arguments were not provided:"},
       {"desktop stop now", "error: unexpected argument 'now' found"}});
}

// -f is the short form of --from, so the conflict with --observed is reported under the long name.
// join wants an id or --sso, and not both; restore wants --from and rm wants --confirm, here
// written with an equals sign. A --host-key passes beside --host and is refused without it.
TEST(UnbuiltGrammar, OrganizationLeaves) {
  expect_unbuilt_grammar(
      {{"org init acme --host root@h --host-key SHA256:x", "org init"},
       {"org backup acme --out k.json", "org backup"},
       {"org export acme --into dir", "org export"},
       {"org move --dry-run", "org move"},
       {"org restore acme --from k.json", "org restore"},
       {"org show acme --toml", "org show"},
       {"org plan acme -f dir --json", "org plan"},
       {"org apply acme --from dir --yes", "org apply"},
       {"org invite acme a@b.c --group Admins --group ops,dev", "org invite"},
       {"org join --sso google", "org join"},
       {"org decline i1", "org decline"},
       {"org rename acme acme2", "org rename"},
       {"org rm acme --confirm=acme", "org rm"}},
      {{"org init", "error: the following required arguments were not provided:"},
       {"org init acme --host-key SHA256:x", "error: the following required arguments were not provided:"},
       {"org restore acme", "error: the following required arguments were not provided:"},
       {"org show acme --json --toml", "error: the argument '--json' cannot be used with '--toml'"},
       {"org plan acme -f dir --observed o.json",
        "error: the argument '--from <DIR>' cannot be used with '--observed <FILE>'"},
       {"org move acme", "error: unexpected argument 'acme' found"},
       {"org apply", "error: the following required arguments were not provided:"},
       {"org invite acme", "error: the following required arguments were not provided:"},
       {"org join", "error: the following required arguments were not provided:"},
       {"org join i1 --sso google", "error: the argument '[ID]' cannot be used with '--sso <SSO>'"},
       {"org rm acme", "error: the following required arguments were not provided:"}});
}

// git connect takes acme as well as acme/configs. --replace belongs to save and is unknown to
// disconnect. catalog add and rm need a name, while catalog update runs without one and refuses a
// second word.
TEST(UnbuiltGrammar, OrganizationGitAndCatalog) {
  expect_unbuilt_grammar(
      {{"org git status acme", "org git status"},
       {"org git connect acme/configs", "org git connect"},
       {"org git connect acme --import", "org git connect"},
       {"org git save acme --replace", "org git save"},
       {"org catalog ls --org acme --json", "org catalog ls"},
       {"org catalog add acme=github:acme/services", "org catalog add"},
       {"org catalog rm acme --org acme", "org catalog rm"},
       {"org catalog update", "org catalog update"}},
      {{"org git status", "error: the following required arguments were not provided:"},
       {"org git disconnect acme --replace", "error: unexpected argument '--replace' found"},
       {"org catalog add", "error: the following required arguments were not provided:"},
       {"org catalog rm --org acme", "error: the following required arguments were not provided:"},
       {"org catalog update a b", "error: unexpected argument 'b' found"}});
}

// needs takes --path together with either --vault or --mint: neither is an error and so are both.
// The mint names are matched by case, so github is known and GitHub is not. --private is a plain
// flag, and --private=yes is refused because a flag takes no value.
TEST(UnbuiltGrammar, OrganizationSecrets) {
  expect_unbuilt_grammar(
      {{"org secret ls .", "org secret ls"},
       {"org secret generate acme deploy --vault v --comment c", "org secret generate"},
       {"org secret set acme", "org secret set"},
       {"org secret set acme token --from - --vault v", "org secret set"},
       {"org secret get acme deploy --private", "org secret get"},
       {"org secret needs acme tok --path /p --vault v --access a,b --access c --restart u", "org secret needs"},
       {"org secret needs acme tok --path /p --mint tailscale --repo o/r", "org secret needs"},
       {"org secret rm acme tok --confirm tok", "org secret rm"}},
      {{"org secret ls", "error: the following required arguments were not provided:"},
       {"org secret set acme --from f", "error: the following required arguments were not provided:"},
       {"org secret needs acme tok --path /p", "error: the following required arguments were not provided:"},
       {"org secret needs acme tok --path /p --vault v --mint github",
        "error: the argument '--vault <VAULT>' cannot be used with '--mint <INTEGRATION>'"},
       {"org secret needs acme tok --path /p --mint GitHub",
        "error: invalid value 'GitHub' for '--mint <INTEGRATION>'"},
       {"org secret needs acme tok --vault v", "error: the following required arguments were not provided:"},
       {"org secret get acme k --private=yes", "error: unexpected value 'yes' for '--private' found; no more were expected"}});
}

// --listen takes a literal socket address: [::1]:9000 passes, while box:22 has a host name and is
// refused as bad syntax. A certificate without its key is an incomplete pair. issuer is accepted
// with --url and trust with --principal, which may be repeated; without them both are refused.
TEST(UnbuiltGrammar, OrganizationAuthorities) {
  expect_unbuilt_grammar(
      {{"org ca ls acme", "org ca ls"},
       {"org ca policy acme ops", "org ca policy"},
       {"org ca serve --policy p.json", "org ca serve"},
       {"org ca serve --policy p --listen [::1]:9000 --tls-cert c --tls-key k", "org ca serve"},
       {"org ca issuer acme ops --url https://ca", "org ca issuer"},
       {"org ca new acme ops --vault v", "org ca new"},
       {"org ca trust acme ops --principal a --principal b", "org ca trust"},
       {"org ca sign acme box --key k.pub", "org ca sign"}},
      {{"org ca serve --policy p --tls-cert c", "error: the following required arguments were not provided:"},
       {"org ca serve --policy p --listen box:22", "error: invalid value 'box:22' for '--listen <LISTEN>': invalid socket address syntax"},
       {"org ca trust acme ops", "error: the following required arguments were not provided:"},
       {"org ca issuer acme ops", "error: the following required arguments were not provided:"},
       {"org ca pub acme", "error: the following required arguments were not provided:"}});
}

// rename needs three words, the last being the new name, and ls needs the organization. A word
// beyond the two that new takes is reported as unexpected and not ignored.
TEST(UnbuiltGrammar, OrganizationVaults) {
  expect_unbuilt_grammar(
      {{"org vault rename acme ops infra", "org vault rename"},
       {"org vault rm acme ops", "org vault rm"},
       {"org vault ls acme", "org vault ls"},
       {"org vault new acme ops", "org vault new"},
       {"org vault rotate acme ops", "org vault rotate"}},
      {{"org vault rename acme ops", "error: the following required arguments were not provided:"},
       {"org vault ls", "error: the following required arguments were not provided:"},
       {"org vault new acme ops more", "error: unexpected argument 'more' found"}});
}

// add is refused with a name alone and accepted once --email is there. key goes with the
// organization alone or with a person, and its --remove flag refuses a value in the same way as
// --private on a secret.
TEST(UnbuiltGrammar, OrganizationPeople) {
  expect_unbuilt_grammar(
      {{"org people ls acme", "org people ls"},
       {"org people add acme alice --email a@b.c", "org people add"},
       {"org people key acme", "org people key"},
       {"org people key acme bob --from - --remove", "org people key"},
       {"org people left acme bob", "org people left"}},
      {{"org people left acme", "error: the following required arguments were not provided:"},
       {"org people add acme alice", "error: the following required arguments were not provided:"},
       {"org people ls", "error: the following required arguments were not provided:"},
       {"org people ls acme more", "error: unexpected argument 'more' found"},
       {"org people key acme --remove=yes", "error: unexpected value 'yes' for '--remove' found; no more were expected"}});
}

// The permissions are separate words: they may be left out or repeated, invite,issue_token is
// refused as one unknown value, and Invite fails by its case. --none excludes a list. service
// approve accepts --hold before and after its plain words and more than once, with the same group
// named twice.
TEST(UnbuiltGrammar, OrganizationGroupsSignInAndServices) {
  expect_unbuilt_grammar(
      {{"org group ls acme", "org group ls"},
       {"org group new acme Platform", "org group new"},
       {"org group add acme ops a@b.c", "org group add"},
       {"org group left acme ops bob", "org group left"},
       {"org group rm acme ops", "org group rm"},
       {"org group unholds acme ops v", "org group unholds"},
       {"org group permissions acme ops", "org group permissions"},
       {"org group permissions acme ops --none", "org group permissions"},
       {"org group permissions acme ops invite invite issue_token", "org group permissions"},
       {"org sso status acme", "org sso status"},
       {"org sso connect acme google", "org sso connect"},
       {"org sso requests", "org sso requests"},
       {"org sso decline acme a@b.c", "org sso decline"},
       {"org service approve --hold ops acme CODE --hold prod --hold ops", "org service approve"}},
      {{"org group new acme", "error: the following required arguments were not provided:"},
       {"org group permissions acme ops invite --none",
        "error: the argument '[PERMISSIONS]...' cannot be used with '--none'"},
       {"org group permissions acme ops Invite", "error: invalid value 'Invite' for '[PERMISSIONS]...'"},
       {"org group permissions acme ops invite,issue_token",
        "error: invalid value 'invite,issue_token' for '[PERMISSIONS]...'"},
       {"org sso connect acme", "error: the following required arguments were not provided:"},
       {"org sso connect acme Google", "error: invalid value 'Google' for '<PROVIDER>'"},
       {"org sso requests acme", "error: unexpected argument 'acme' found"},
       {"org sso approve acme", "error: the following required arguments were not provided:"},
       {"org service approve acme", "error: the following required arguments were not provided:"}});
}

// The json flag is accepted after the subcommand and also between notebook and rm. --remind and
// --no-remind exclude each other instead of the later one winning, and --default belongs to add,
// not to ls.
TEST(UnbuiltGrammar, Notebooks) {
  expect_unbuilt_grammar(
      {{"notebook ls --of dir --json", "notebook ls"},
       {"notebook views", "notebook views"},
       {"notebook add ~/Notes --task-folder t --note-folder n --remind --default", "notebook add"},
       {"notebook default work", "notebook default"},
       {"notebook --json rm work", "notebook rm"}},
      {{"notebook add dir --remind --no-remind", "error: the argument '--remind' cannot be used with '--no-remind'"},
       {"notebook add", "error: the following required arguments were not provided:"},
       {"notebook ls --default", "error: unexpected argument '--default' found"},
       {"notebook rm", "error: the following required arguments were not provided:"}});
}

// An empty --name is accepted by the grammar. export-secrets takes several machines but needs one
// at least, logins refuses a second, and ls lists either an organization or the ssh configuration,
// not both.
TEST(UnbuiltGrammar, MachineFleet) {
  expect_unbuilt_grammar(
      {{"machine add ssh://me@host:2222 --name '' --org acme", "machine add"},
       {"machine reinstalled box --org acme --host-key SHA256:x", "machine reinstalled"},
       {"machine ls --ssh-config", "machine ls"},
       {"machine secrets box --out dir", "machine secrets"},
       {"machine access box --org acme", "machine access"},
       {"machine export-secrets b a --vault v", "machine export-secrets"}},
      {{"machine add", "error: the following required arguments were not provided:"},
       {"machine reinstalled box", "error: the following required arguments were not provided:"},
       {"machine ls --org acme --ssh-config", "error: the argument '--org <ORG>' cannot be used with '--ssh-config'"},
       {"machine logins a b", "error: unexpected argument 'b' found"},
       {"machine export-secrets", "error: the following required arguments were not provided:"}});
}

// update wants machines or --all, and not both, and --all alone is still incomplete: it passes
// with --org. init needs more than the machine's name, and --existing is enough. A --host-key
// passes beside --host but not beside --org alone. apply refuses --dry-run with --accept-downtime,
// and --user with --folder.
TEST(UnbuiltGrammar, MachineChanges) {
  expect_unbuilt_grammar(
      {{"machine apply box --repo r --user root --org acme", "machine apply"},
       {"machine apply box --dry-run", "machine apply"},
       {"machine update --all --org acme --template --prepare-only", "machine update"},
       {"machine update a b c --accept-downtime", "machine update"},
       {"machine rm box --confirm box", "machine rm"},
       {"machine measure box --user me", "machine measure"},
       {"machine init box --existing", "machine init"},
       {"machine init box --folder dir --access a --access b --host root@h --host-key SHA256:x", "machine init"}},
      {{"machine apply", "error: the following required arguments were not provided:"},
       {"machine apply box --repo r --json", "error: the argument '--repo <PATH>' cannot be used with '--json'"},
       {"machine apply box --user root --folder f",
        "error: the argument '--user <USER>' cannot be used with '--folder <FOLDER>'"},
       {"machine apply box --dry-run --accept-downtime",
        "error: the argument '--dry-run' cannot be used with '--accept-downtime'"},
       {"machine update", "error: the following required arguments were not provided:"},
       {"machine update --all", "error: the following required arguments were not provided:"},
       {"machine update box --all --org acme", "error: the argument '[MACHINE]...' cannot be used with '--all'"},
       {"machine rm --confirm box", "error: the following required arguments were not provided:"},
       {"machine measure box --vcpu 2", "error: unexpected argument '--vcpu' found"},
       {"machine init box", "error: the following required arguments were not provided:"},
       {"machine init box --folder d --vault v",
        "error: the argument '--folder <DIR>' cannot be used with '--vault <VAULT>'"},
       {"machine init box --org acme --host-key SHA256:x", "error: the following required arguments were not provided:"}});
}

// carries runs with no --carries and also accepts the same one twice. device-access needs a
// machine or --org, and --tailscale excludes --address. device-access-status needs its id and its
// challenge together. --tags is not taken for --tag: an option name has to match exactly.
TEST(UnbuiltGrammar, MachineAccess) {
  expect_unbuilt_grammar(
      {{"machine carries box", "machine carries"},
       {"machine carries box --carries claude --carries claude", "machine carries"},
       {"machine give box ada@example.com --folder a --folder b", "machine give"},
       {"machine share box ops --access g --access h --remove --admin", "machine share"},
       {"machine tailscale box --secret s --tag tag:a --tag tag:b", "machine tailscale"},
       {"machine device-access --org acme", "machine device-access"},
       {"machine device-access box --address box.lan --enable", "machine device-access"},
       {"machine device-access-guide box", "machine device-access-guide"},
       {"machine device-access-status box --id 1 --challenge 2", "machine device-access-status"}},
      {{"machine give box", "error: the following required arguments were not provided:"},
       {"machine share box", "error: the following required arguments were not provided:"},
       {"machine tailscale box --tags t", "error: unexpected argument '--tags' found"},
       {"machine device-access box --tailscale --address a",
        "error: the argument '--tailscale' cannot be used with '--address <ADDRESS>'"},
       {"machine device-access", "error: the following required arguments were not provided:"},
       {"machine device-access-status box --id 1", "error: the following required arguments were not provided:"}});
}

// Covers commands three levels deep. supply needs one source for the value, and --generate,
// --stdin and --hosted-backup exclude each other where they are tried in pairs. restore needs
// --confirm, but the grammar takes whatever text follows it, here the word anything, so the value
// is not compared at this stage.
TEST(UnbuiltGrammar, MachineServices) {
  expect_unbuilt_grammar(
      {{"machine services backups status box --service olva/web", "machine services backups status"},
       {"machine services backups check box --org acme --service web", "machine services backups check"},
       {"machine services backups run box --service web", "machine services backups run"},
       {"machine services backups restore box abc --service web --confirm anything", "machine services backups restore"},
       {"machine services lock a b c", "machine services lock"},
       {"machine services ls box --folder '' --remote h --json", "machine services ls"},
       {"machine services supply box --key k --hosted-backup", "machine services supply"},
       {"machine services supply a b --key k --stdin --org acme", "machine services supply"}},
      {{"machine services backups status box", "error: the following required arguments were not provided:"},
       {"machine services backups restore box abc --service web",
        "error: the following required arguments were not provided:"},
       {"machine services backups prune box", "error: unrecognized subcommand 'prune'"},
       {"machine services lock", "error: the following required arguments were not provided:"},
       {"machine services supply box --key k", "error: the following required arguments were not provided:"},
       {"machine services supply box --key k --generate --stdin",
        "error: the argument '--generate' cannot be used with '--stdin'"},
       {"machine services supply box --key k --stdin --hosted-backup",
        "error: the argument '--stdin' cannot be used with '--hosted-backup'"},
       {"machine services supply box --generate", "error: the following required arguments were not provided:"}});
  // Given alone, the services tree and its backups show their help and run nothing.
  for (const char* line : {"machine services", "machine services backups", "machine apps", "machine folders"}) {
    auto cli = parse_line(line);
    ASSERT_FALSE(cli) << line;
    // Compares the kind of the error and not its text, because what is rendered here is the
    // command's help, which changes with its options.
    EXPECT_EQ(cli.error().kind, grammar::UsageErrorKind::display_help_on_missing_argument_or_subcommand) << line;
  }
  // The table compares first lines, so the rest of this message is read here. It offers --generate
  // and --stdin, and must not mention --hosted-backup, although the line with that option is
  // accepted above.
  auto supply = parse_line("machine services supply box --key k");
  ASSERT_FALSE(supply);
  const std::string text = supply.error().render();
  EXPECT_NE(text.find("--generate"), std::string::npos) << text;
  EXPECT_NE(text.find("--stdin"), std::string::npos) << text;
  EXPECT_EQ(text.find("--hosted-backup"), std::string::npos) << text;
}

// The first add line joins a long list of options to prove that they go together. Choices are
// matched by case, so off passes and OFF does not. The subcommands share few options: rm knows no
// --access, sign-in and folders ls no --yes, and folders rm no --label. An empty --path is
// accepted on edit.
TEST(UnbuiltGrammar, MachineAppsAndFolders) {
  expect_unbuilt_grammar(
      {{"machine apps ls box --org acme --json", "machine apps ls"},
       {"machine apps add box nextcloud", "machine apps add"},
       {"machine apps add box olva/grafana --access cloudflare --domain d --accounts custom --oidc-issuer i "
        "--oidc-client-id c --oidc-authorization-endpoint a --oidc-token-endpoint t --oidc-userinfo-endpoint u "
        "--backups off --recommended --from-stdin --sign-in --yes --accept-downtime",
        "machine apps add"},
       {"machine apps edit box nextcloud --backups olva --dry-run", "machine apps edit"},
       {"machine apps rm box nextcloud --accept-downtime", "machine apps rm"},
       {"machine apps sign-in box nextcloud", "machine apps sign-in"},
       {"machine folders ls box --json", "machine folders ls"},
       {"machine folders add box Client --person ana --group a --group b --account svc --path /data", "machine folders add"},
       {"machine folders edit box notes --path '' --label Notes --yes --accept-downtime", "machine folders edit"},
       {"machine folders rm box notes --org acme --dry-run", "machine folders rm"}},
      {{"machine apps add box", "error: the following required arguments were not provided:"},
       {"machine apps ls", "error: the following required arguments were not provided:"},
       {"machine apps add box x --backups OFF", "error: invalid value 'OFF' for '--backups <WHERE>'"},
       {"machine apps add box x --accounts mine", "error: invalid value 'mine' for '--accounts <HOW>'"},
       {"machine apps rm box x --dry-run --yes", "error: the argument '--dry-run' cannot be used with '--yes'"},
       {"machine apps sign-in box x --yes", "error: unexpected argument '--yes' found"},
       {"machine apps rm box x --access web", "error: unexpected argument '--access' found"},
       {"machine apps install box x", "error: unrecognized subcommand 'install'"},
       {"machine folders ls box --yes", "error: unexpected argument '--yes' found"},
       {"machine folders add box", "error: the following required arguments were not provided:"},
       {"machine folders rm box", "error: the following required arguments were not provided:"},
       {"machine folders rm box x --label y", "error: unexpected argument '--label' found"}});
}

// check runs with or without an agent, while install and on need one. For connect, --connection,
// --new and --api-key exclude each other; the three pairs are tried in turn, and the message names
// first the option that came first on the line.
TEST(UnbuiltGrammar, Agents) {
  expect_unbuilt_grammar(
      {{"agents default", "agents default"},
       {"agents check", "agents check"},
       {"agents check claude", "agents check"},
       {"agents install codex", "agents install"},
       {"agents options claude --connection work --model m", "agents options"},
       {"agents new-chat", "agents new-chat"},
       {"agents ls --json", "agents ls"},
       {"agents on claude", "agents on"},
       {"agents off codex", "agents off"}},
      {{"agents install", "error: the following required arguments were not provided:"},
       {"agents options claude --model a --model b",
        "error: the argument '--model <MODEL>' cannot be used multiple times"},
       {"agents connect codex --api-key --connection a",
        "error: the argument '--api-key' cannot be used with '--connection <ACCOUNT>'"},
       {"agents connect codex --connection a --new",
        "error: the argument '--connection <ACCOUNT>' cannot be used with '--new'"},
       {"agents connect codex --new --api-key", "error: the argument '--new' cannot be used with '--api-key'"},
       {"agents on", "error: the following required arguments were not provided:"},
       {"agents off a b", "error: unexpected argument 'b' found"},
       {"agents ls --all", "error: unexpected argument '--all' found"}});
}

// run takes its program after a double dash: sh before the dash is unexpected, and a dash with
// nothing behind it is a missing argument. What follows it belongs to the program, so --flag there
// is not read as an option of run. connect refuses --recipient without --secrets, and --service
// without the machine it runs on.
TEST(UnbuiltGrammar, Integrations) {
  expect_unbuilt_grammar(
      {{"integrations verify gh --org acme --machine box", "integrations verify"},
       {"integrations verify gh --secrets s.yaml", "integrations verify"},
       {"integrations inspect claude --org acme --machine box --source", "integrations inspect"},
       {"integrations sign-out claude --remote root@h", "integrations sign-out"},
       {"integrations adapters --org acme", "integrations adapters"},
       {"integrations invoke gh --secrets s --account a", "integrations invoke"},
       {"integrations files connections", "integrations files connections"},
       {"integrations files root --provider p --org o --next n", "integrations files root"},
       {"integrations files site https://x --provider p --org o", "integrations files site"},
       {"integrations files ls --provider p --org o --drive ''", "integrations files ls"},
       {"integrations files get --provider p --org o --item i --out f", "integrations files get"},
       {"integrations move gh", "integrations move"},
       {"integrations repositories ls", "integrations repositories ls"},
       {"integrations repositories add acme=github:acme/services", "integrations repositories add"},
       {"integrations repositories update", "integrations repositories update"},
       {"integrations ls", "integrations ls"},
       {"integrations ls gh --org acme", "integrations ls"},
       {"integrations connect gh --secrets s --recipient a --recipient b", "integrations connect"},
       {"integrations connect gh --set A=1 --set B=2 --account x --vault v", "integrations connect"},
       {"integrations connect gh --existing --machine box --service s", "integrations connect"},
       {"integrations run gh -- sh -c true", "integrations run"},
       {"integrations run gh --credentials c --state s -- prog --flag", "integrations run"},
       {"integrations carry", "integrations carry"},
       {"integrations rm gh --service s --machine box", "integrations rm"}},
      {{"integrations verify gh --org acme --secrets s",
        "error: the argument '--org <ORG>' cannot be used with '--secrets <SECRETS>'"},
       {"integrations verify gh --secrets s --machine box",
        "error: the argument '--secrets <SECRETS>' cannot be used with '--machine <MACHINE>'"},
       {"integrations inspect claude --org acme --remote h",
        "error: the argument '--org <ORG>' cannot be used with '--remote <HOST>'"},
       {"integrations sign-out claude --machine box --remote h",
        "error: the argument '--machine <MACHINE>' cannot be used with '--remote <HOST>'"},
       {"integrations move", "error: the following required arguments were not provided:"},
       {"integrations repositories rm", "error: the following required arguments were not provided:"},
       {"integrations files root --provider p", "error: the following required arguments were not provided:"},
       {"integrations files get --provider p --org o --item i",
        "error: the following required arguments were not provided:"},
       {"integrations files get --provider p --org o --item i --out f --next n",
        "error: unexpected argument '--next' found"},
       {"integrations files connections --provider p", "error: unexpected argument '--provider' found"},
       {"integrations connect gh --from-stdin --set a=b",
        "error: the argument '--from-stdin' cannot be used with '--set <NAME=VALUE>'"},
       {"integrations connect gh --existing --permission a=b",
        "error: the argument '--existing' cannot be used with '--permission <NAME=CHOICE>'"},
       {"integrations connect gh --recipient a", "error: the following required arguments were not provided:"},
       {"integrations connect gh --secrets s --vault v",
        "error: the argument '--secrets <SECRETS>' cannot be used with '--vault <VAULT>'"},
       {"integrations connect gh --service s", "error: the following required arguments were not provided:"},
       {"integrations connect gh --account a --service s --machine m",
        "error: the argument '--account <ACCOUNT>' cannot be used with '--service <SERVICE>'"},
       {"integrations run gh", "error: the following required arguments were not provided:"},
       {"integrations run gh --", "error: the following required arguments were not provided:"},
       {"integrations run gh sh -- x", "error: unexpected argument 'sh' found"},
       {"integrations run gh --credentials c --org o -- x",
        "error: the argument '--credentials <CREDENTIALS>' cannot be used with '--org <ORG>'"},
       {"integrations run gh --state s -- x", "error: the following required arguments were not provided:"},
       {"integrations rm gh --secrets s --org o",
        "error: the argument '--secrets <SECRETS>' cannot be used with '--org <ORG>'"}});
  // The mounted credential's variable stands for `--credentials`, conflicts included.
  base::testing::ScopedEnv mounted("OLVA_CONNECTION_CREDENTIALS", "/run/credentials/c");
  // The same --state line is refused in the table above, where the variable is not yet set; the
  // order of the two calls matters. The root command was already built by then, so the line can
  // pass only if the variable is read while parsing.
  expect_unbuilt_grammar({{"integrations run gh --state s -- x", "integrations run"}},
                         {{"integrations run gh --account a -- x",
                           "error: the argument '--account <ACCOUNT>' cannot be used with '--credentials "
                           "<CREDENTIALS>'"}});
}

/// Threads of this process, from /proc.
std::size_t process_threads() {
  // The directory has one entry for each thread of the process that reads it, so a forked child
  // counts its own threads and not those of the test.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A command whose answer needs no waiting is answered without a runtime, so its process starts no
// thread; one that needs the runtime is left to it.
TEST(Run, QuickCommandsAreAnsweredWithoutARuntime) {
  // Status and error text are compared whole and the output by its start. The cases mix answers
  // with refusals, since both have to work without a runtime.
  struct Case {
    const char* line;
    int status;
    const char* out_start;
    const char* err;
  } cases[] = {
      {"guide", 0, "commands  commands worth knowing", ""},
      {"runtime", 0, "olva-runtime 12 0.1.124\n", ""},
      {"runtime --session-socket ..", 1, "", "olva: Enter a valid session name\n"},
      {"machine apps ls box", 1, "", "olva: machine apps ls is not available in this build\n"},
      {"integrations carry", 1, "", "olva: integrations carry is not available in this build\n"},
  };
  for (const auto& c : cases) {
    // Parsed before the fork, so a bad line fails in the test process, where the message can be
    // seen.
    auto cli = parse_line(c.line);
    ASSERT_TRUE(cli) << c.line;
    TempDir dir;
    const fs::path out = dir.path() / "out", err = dir.path() / "err";
    pid_t pid = fork_flushed();
    if (pid == 0) {
      ::setenv("OLVA_HOME", (dir.path() / "home").c_str(), 1);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // The exit code carries the verdict: 90 when the command was not answered at once, 91 when a
      // thread was started, otherwise the command's own status. The expected statuses are 0 and 1,
      // so neither code can pass for one. No flush follows, so the output has to be written by the
      // time this call returns.
      auto status = run_at_once(*cli);
      // A forked child starts with one thread: a runtime would have added its own.
      ::_exit(!status ? 90 : process_threads() != 1 ? 91 : *status);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
    // The exit code has a meaning only after a normal exit, so a child ended by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(wstatus)) << c.line;
    EXPECT_EQ(WEXITSTATUS(wstatus), c.status) << c.line;
    EXPECT_TRUE(slurp(out).starts_with(c.out_start)) << c.line << ": " << slurp(out);
    EXPECT_EQ(slurp(err), c.err) << c.line;
  }
  // The other half of the rule: these have to be declined, so that the caller runs them on a
  // runtime. runtime stands in both lists, so the choice depends on its options and not on the
  // command alone.
  for (const char* line : {"agents connections", "agents settings", "runtime --resolve-file-link /tmp"}) {
    auto cli = parse_line(line);
    ASSERT_TRUE(cli) << line;
    EXPECT_FALSE(answer_at_once(*cli->command)) << line;
  }
}

// The path printed has to be the one under OLVA_HOME, with nothing but a line break after it. The
// override points to this test's directory, so the log text that run_in_child returns is not
// looked at.
TEST(Run, LogPrintsTheLogFilePath) {
  TempDir dir;
  ChildRun r = run_in_child(with(Log{}), {{"OLVA_HOME", dir.path().string()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, (dir.path() / "log" / "olva.jsonl").string() + "\n");
}

// Starts a failing command in a process that counts as handed over already. The run has to end its
// agent reports and then hold, without a message, a log entry or an exit. The parent learns of the
// hold through a pipe, checks that the child is alive, and then kills it.
TEST(Run, AfterAHandOverTheProcessHoldsWithoutReporting) {
  TempDir dir;
  const fs::path err = dir.path() / "err";
  // Carries one byte from the child. The parent closes its write end after the fork, so a child
  // that ends early shows up as end of file instead of leaving the parent to wait.
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  pid_t pid = fork_flushed();
  if (pid == 0) {
    ::close(told[0]);
    ::setenv("OLVA_HOME", (dir.path() / "home").c_str(), 1);
    ::unsetenv("WX_TERMINAL_ID");
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(e, 2);
    base::log::init_logging(base::log::Surface::cli, "0.1.124");
    // Set before the command starts, so the run finds the hand-over done whenever it looks.
    std::atomic<bool> handed_over{true};
    base::async::Runtime runtime(1);
    // Its reports are stopped once the command has ended. What that posts to the runtime's one
    // thread runs only once the run waits: in the hold, or never if the run went on to report.
    register_agent_state_report([&runtime, fd = told[1]] {
      boost::asio::post(runtime.executor(), [fd] { (void)!::write(fd, "h", 1); });
    });
    // Not expected to return. If it does, the exit below ends the child, and the parent's check
    // that it is still running can fail.
    runtime.block_on(run_command(with(Update{}), handed_over));
    ::_exit(7);
  }
  ::close(told[1]);
  pollfd p{told[0], POLLIN, 0};
  char c = 0;
  // Waits ten seconds at most. A child that has closed the pipe also wakes the poll, but the read
  // then gives 0 and not 1, so an early end fails as well.
  EXPECT_TRUE(::poll(&p, 1, 10000) == 1 && ::read(told[0], &c, 1) == 1) << "the child did not hold";
  ::close(told[0]);
  int wstatus = 0;
  // 0 means that there is nothing to collect: the child has neither ended nor been killed yet.
  EXPECT_EQ(::waitpid(pid, &wstatus, WNOHANG), 0);  // still running
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &wstatus, 0);
  EXPECT_EQ(slurp(err), "");
  // The same command leaves this message in the log of an ordinary failed run. A log that was
  // never created reads as empty and satisfies the check too.
  EXPECT_EQ(slurp(dir.path() / "home" / "log" / "olva.jsonl").find("command failed"), std::string::npos);
}

// Covers the ways an error is written out, and the hint added for two kinds of refusal.
TEST(Outcome, RenderingsAndHints) {
  CommandError one("deploy failed");
  EXPECT_EQ(debug_form(one), "deploy failed");
  // Each context wraps what was there before, so the last one added is the outermost and is
  // printed first: deploy failed, then could not save, then disk full.
  CommandError chained = CommandError("disk full").context("could not save").context("deploy failed");
  EXPECT_EQ(alternate_form(chained), "deploy failed: could not save: disk full");
  EXPECT_EQ(debug_form(chained), "deploy failed\n\nCaused by:\n    0: could not save\n    1: disk full");
  // A single cause is printed without a number; the numbering from 0 starts with two causes, as in
  // the line above.
  EXPECT_EQ(debug_form(CommandError("b").context("a")), "a\n\nCaused by:\n    b");

  const std::string person = "       this machine cannot prove a person is here, and no setting changes\n"
                             "       that. A member has to run this from their own machine.\n";
  const std::string fresh = "       run `olva account confirm`, then run this again.\n";
  // The hint is chosen from the wording of the error. The third case holds both phrases and
  // expects the text about a person, so that phrase is decisive whichever comes first. A text with
  // neither gives an empty hint.
  struct Case {
    const char* text;
    std::string hint;
  } cases[] = {
      {"no service may perform this", person},
      {"x needs a fresh proof", fresh},
      {"needs a fresh proof and no service may perform this", person},
      {"nothing to say", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_hint(c.text), c.hint) << c.text;
}

// Changes one set of options step by step and checks the route and the words after each change.
// The options are set in another order than they are expected, so the result has to follow the
// fixed order of the functions.
TEST(ChatStart, SplitArgumentsAndRoutes) {
  Cli cli;
  cli.effort = "high";
  cli.model = "m1";
  cli.agent = "claude";
  cli.split = SplitSide::right;
  cli.print = std::optional<std::string>("ignored");
  // Continue without an id: the words end in a bare --continue, where the later c-1 adds a word of
  // its own.
  cli.carry_on = std::optional<std::string>{};
  // Neither the split nor the print text is among the words. A new pane that was handed --split
  // again would split once more.
  EXPECT_EQ(chat_options_as_arguments(cli),
            (std::vector<std::string>{"--agent", "claude", "--model", "m1", "--effort", "high", "--continue"}));
  EXPECT_EQ(chat_route(cli), ChatRoute::split);
  cli.carry_on = std::optional<std::string>("c-1");
  cli.private_ = true;
  cli.ssh = "box";
  EXPECT_EQ(chat_options_as_arguments(cli),
            (std::vector<std::string>{"--agent", "claude", "--model", "m1", "--effort", "high", "--remote", "box",
                                      "--private", "--continue", "c-1"}));
  // Removing the options one at a time shows the ranking: split hid print, print hid the chat
  // screen, and the id in carry_on keeps the picker out until it is taken away below.
  cli.split.reset();
  EXPECT_EQ(chat_route(cli), ChatRoute::print_mode);
  cli.print.reset();
  EXPECT_EQ(chat_route(cli), ChatRoute::chat_screen);
  // The id arrives as a plain optional; the distinction between a bare --continue and none at all
  // is gone at this point.
  EXPECT_EQ(chat_start_of(cli).carry_on, "c-1");
  cli.carry_on = std::optional<std::string>{};
  EXPECT_EQ(chat_route(cli), ChatRoute::picker);
  // The agent is set too but is not among the session settings, and the mode was not given, so two
  // of the options are left, the model first.
  EXPECT_EQ(requested_session_settings(cli),
            (std::vector<RequestedSetting>{{SettingKind::model, "m1"}, {SettingKind::effort, "high"}}));
}

// Calls the answers directly, without a process: session names, port search, guide texts and the
// choices of an intercept.
TEST(Answered, SessionNamesPortsGuideAndIntercept) {
  for (std::string ok : {std::string("main"), std::string(128, 'a'), std::string("a.b-c_9")})
    EXPECT_TRUE(check_session_name(ok)) << ok;
  // The length limit lies between 128, accepted above, and 129. One dot and two dots are refused
  // although a dot inside a name is fine, and so are a blank and a letter outside ASCII.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string(129, 'a'),
                          std::string("a b"), std::string("é")})
    EXPECT_FALSE(check_session_name(bad)) << bad;

  // Port 0 lets the system pick a port, so the check does not depend on a number that happens to
  // be free on the machine.
  auto free_port = available_port("127.0.0.1:0");
  ASSERT_TRUE(free_port) << free_port.error().to_string();
  boost::asio::io_context io;
  // Holds a port the system picked for as long as this object lives, so the search below starts at
  // a port that is surely taken and has to come back with another one.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const unsigned busy = taken.local_endpoint().port();
  auto other = available_port("127.0.0.1:" + std::to_string(busy));
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_NE(*other, busy);
  EXPECT_FALSE(available_port("not-an-address:1"));

  std::string index = guide_index();
  // One line for each of the seven guide topics, counted by their line breaks.
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 7);
  EXPECT_NE(index.find("views     writing a view"), std::string::npos);
  // The expected size of each text in bytes, looked up by the number of its topic. Editing a guide
  // text changes its size, so the entry here has to follow, and a new topic needs an entry too or
  // the lookup runs past the end.
  const std::size_t lengths[] = {1911, 1295, 1672, 2428, 5177, 1461, 2785};
  for (const auto& e : guide_entries()) {
    EXPECT_TRUE(e.text.ends_with(".\n")) << e.name;
    EXPECT_EQ(e.text.size(), lengths[static_cast<std::size_t>(e.topic)]) << e.name;
  }
  const GuideTopic only[] = {GuideTopic::views};
  EXPECT_EQ(guide_topic_list(only), "views     writing a view of notes: the .base format\n");

  Intercept i;
  i.id = "c1";
  i.effort = "low";
  i.agent = "codex";
  // Both answers are set on purpose. allow is expected to win, and decline shows through once
  // allow is cleared.
  i.allow = true;
  i.decline = true;
  auto in = intercept_inputs(i);
  // The effort was set before the agent, yet the agent is expected first: the changes come in an
  // order of their own.
  EXPECT_EQ(in.changes, (std::vector<RequestedSetting>{{SettingKind::agent, "codex"}, {SettingKind::effort, "low"}}));
  EXPECT_EQ(in.permission, InterceptInputs::Permission::allow);
  i.allow = false;
  EXPECT_EQ(intercept_inputs(i).permission, InterceptInputs::Permission::decline);
  EXPECT_EQ(pane_rename_line("a", "b", "new"), "Renamed a and b to new");
}

// Separates the two halves of clearing the agent state. Stopping the reports has to happen in
// either case, while the request to clear the terminal's label must not be made when standard
// output is no console, even with a terminal id in the environment.
TEST(AgentState, ReportsAreStoppedButNothingIsWrittenOffATerminal) {
  int aborted = 0;
  register_agent_state_report([&] { ++aborted; });
  base::testing::ScopedEnv terminal("WX_TERMINAL_ID", "t1");
  bool asked = false;
  // Stands in for the real request and merely notes that it was made, so the test can prove that
  // it was not.
  set_terminal_label_clearer([&asked]() -> base::async::Task<base::Result<void>> {
    asked = true;
    co_return base::Result<void>{};
  });
  base::async::Runtime runtime(1);
  runtime.block_on(clear_agent_state());  // standard output of a test is no console
  EXPECT_EQ(aborted, 1);
  EXPECT_FALSE(asked);
  // The clear above has already stopped the one registered report, so there is nothing left to
  // stop and the answer is false.
  EXPECT_FALSE(stop_agent_state_reports());
  // The clearer outlives this test unless it is reset, and it refers to a local variable of the
  // test.
  set_terminal_label_clearer(nullptr);
  EXPECT_EQ(agent_state_escape(std::nullopt), "\x1b]7501;state=clear\x1b\\");
  // Counts the sequence in bytes: two to open it, sixteen for 7501;state=clear and two to close
  // it. A terminating zero or a doubled backslash would show as a larger number.
  EXPECT_EQ(agent_state_escape(std::nullopt).size(), 20u);
}

}  // namespace
}  // namespace olva::cli::dispatch
