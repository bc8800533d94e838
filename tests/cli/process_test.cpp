// The console program's exit statuses and reports, as a person or a script sees them.
#include <gtest/gtest.h>

#include <pty.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "process.h"

namespace olva::testing {
namespace {

Finished run_olva(const std::vector<std::string>& args, const TempDir& home) {
  Child c(args, {{"HOME", home.path().string()},
                 {"OLVA_HOME", (home.path() / ".olva").string()},
                 {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                 {"XDG_DATA_HOME", (home.path() / "data").string()},
                 {"OLVA_RELAY", "\x01unset"}});
  c.close_input();
  return c.wait();
}

std::string last_line(const std::string& text) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(CliProcess, StatusesAndStreams) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out_first;  // first line of standard output ("" for none)
    const char* err_first;  // first line of standard error ("" for none)
  };
  const Case cases[] = {
      {{"--version"}, 0, "olva 0.1.124", ""},
      {{"-V"}, 0, "olva 0.1.124", ""},
      {{"-v"}, 0, "olva 0.1.124", ""},
      {{"--help"}, 0, "Chat with agents and manage organizations, machines and connections", ""},
      {{"help"}, 0, "Chat with agents and manage organizations, machines and connections", ""},
      {{"help", "help"}, 0, "Print this message or the help of the given subcommand(s)", ""},
      {{"stop"}, 2, "", "error: unrecognized subcommand 'stop'"},
      {{"--no-such-option"}, 2, "", "error: unexpected argument '--no-such-option' found"},
      {{"--agent", "codex", "account", "status"}, 2, "", "error: unexpected argument 'account' found"},
      {{"--model", "m", "--mcp-bridge", "e"}, 2, "", "error: unexpected argument '--mcp-bridge' found"},
      {{"timing", "--help"}, 0, "Show measured activity time in a saved conversation", ""},
      {{"config"}, 2, "", "Read or edit local settings"},
      {{"ls"}, 1, "", "olva: ls is not available in this build"},
      {{"account", "status"}, 1, "", "olva: account status is not available in this build"},
      {{"account", "status", "--json"}, 2, "", "error: unexpected argument '--json' found"},
      {{"-p", "-c"}, 1, "",
       "olva: --continue needs an id with -p: there is no screen to pick one on. `olva history` lists them"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    auto f = run_olva(c.args, home);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(first_line(f.out), c.out_first);
    EXPECT_EQ(first_line(f.err), c.err_first);
  }
  // The usage report ends by pointing to the help, and carries no styling when not on a terminal.
  auto f = run_olva({"--no-such-option"}, home);
  EXPECT_EQ(last_line(f.err), "For more information, try '--help'.");
  EXPECT_EQ(f.err.find('\x1b'), std::string::npos);
  // No top-level `stop` exists, and no name merely sharing some of its letters is offered for it.
  EXPECT_EQ(run_olva({"stop"}, home).err.find("tip:"), std::string::npos);
}

// Words from the command line reach the terminal with their control characters escaped: a typed
// escape sequence must not set the clipboard or clear the screen of the person reading the report.
TEST(CliProcess, HostileWordsAreEscapedInReports) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    const char* err_first;
  } cases[] = {
      {{"\x1b]52;c;SGVsbG8=\a"}, "error: unrecognized subcommand '\\u{1b}]52;c;SGVsbG8=\\u{7}'"},
      {{"\xff\xfe"}, "error: unrecognized subcommand '\\xff\\xfe'"},
      {{"--no-such\x1b[2J"}, "error: unexpected argument '--no-such\\u{1b}[2J' found"},
      {{"ls", "\xe2\x80\xae" "evil"}, "error: unexpected argument '\\u{202e}evil' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err_first);
    auto f = run_olva(c.args, home);
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(first_line(f.err), c.err_first);
    for (char bad : {'\x1b', '\a', '\xff'}) EXPECT_EQ(f.err.find(bad), std::string::npos);
  }
}

// A prompt piped to -p is read only up to its bound; an endless input is refused, not held in memory.
TEST(CliProcess, PromptOnStandardInputIsBounded) {
  ::signal(SIGPIPE, SIG_IGN);  // the child stops reading before all of it is written
  TempDir home;
  Child c({"-p"}, {{"HOME", home.path().string()},
                   {"OLVA_HOME", (home.path() / ".olva").string()},
                   {"OLVA_RELAY", "\x01unset"}});
  c.write_input(std::string((16u << 20) + 1, 'x'));
  c.close_input();
  auto f = c.wait();
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(first_line(f.err),
            "olva: the prompt on standard input is longer than 16 MiB; send a shorter one, or save the text in "
            "a file and name the file in the prompt");
}

// Without a usable home, the warning names the folder and the cause, and a run that only asks for
// the version or help prints none.
TEST(CliProcess, MissingLogFolderIsExplainedAndSpared) {
  TempDir home;
  std::filesystem::path blocked = home.path() / "file";
  { std::ofstream(blocked) << "not a folder"; }
  auto run = [&](std::vector<std::string> args) {
    Child c(std::move(args), {{"HOME", home.path().string()},
                              {"OLVA_HOME", (blocked / "olva").string()},
                              {"OLVA_RELAY", "\x01unset"}});
    c.close_input();
    return c.wait();
  };
  for (const char* quiet : {"--version", "--help", "help"}) {
    auto f = run({quiet});
    EXPECT_EQ(f.status, 0) << quiet;
    EXPECT_EQ(f.err, "") << quiet;
  }
  auto f = run({"log"});
  EXPECT_EQ(f.status, 1);
  std::string cause = "cannot create folder " + (blocked / "olva").string() + ": Not a directory";
  EXPECT_EQ(f.err, "olva: no log directory (" + cause + "); application logs cannot be recorded this run\n" +
                       "olva: there is nowhere to keep a log on this machine (" + cause + ")\n");
}

// Everything the program writes when its streams are a terminal, up to its end (at most 10 s).
std::string run_on_terminal(const std::vector<std::string>& args, const TempDir& home, const char* no_colour) {
  std::vector<std::string> env = {"HOME=" + home.path().string(), "OLVA_HOME=" + (home.path() / ".olva").string(),
                                  "PATH=/usr/bin:/bin", "TERM=xterm"};
  if (no_colour) env.push_back(std::string("NO_COLOR=") + no_colour);
  std::string bin = OLVA_BINARY;
  std::vector<char*> argv{bin.data()}, envp;
  std::vector<std::string> words = args;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the program and its terminal are gone
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(master);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// On a terminal a usage report is styled, unless NO_COLOR asks for none; the words stay the same.
TEST(CliProcess, NoColorTurnsStylingOff) {
  TempDir home;
  std::string styled = run_on_terminal({"--no-such-option"}, home, nullptr);
  EXPECT_NE(styled.find("\x1b["), std::string::npos) << styled;
  EXPECT_NE(run_on_terminal({"--no-such-option"}, home, "").find("\x1b["), std::string::npos);  // empty: unset
  std::string plain = run_on_terminal({"--no-such-option"}, home, "1");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  EXPECT_NE(plain.find("error: unexpected argument '--no-such-option' found"), std::string::npos) << plain;
}

TEST(CliProcess, RelayRefusedWhenARelayIsSet) {
  TempDir home;
  Child c({"ls"}, {{"HOME", home.path().string()}, {"OLVA_RELAY", "box"}});
  c.close_input();
  auto f = c.wait();
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "olva: relaying from this machine is not supported\n");
}

}  // namespace
}  // namespace olva::testing

namespace olva::testing {
namespace {

// The set-up's road on this computer: the registration arrives on standard input, the token never
// comes back out, and status then lists the account.
TEST(CliProcess, NotificationsInstallThenStatus) {
  TempDir home{"olva-notif-cli"};
  const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"OLVA_HOME", (home.path() / ".olva").string()},
                                               {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                               {"OLVA_SERVICES", "off"},
                                               {"OLVA_RELAY", "\x01unset"}};
  const std::string socket = (home.path() / "it's.sock").string();
  struct Case {
    std::string input;
    int status;
    std::string err_part;
  };
  const Case cases[] = {
      {"{\"source\":\"" + std::string(64, 'c') +
           "\",\"server\":\"https://api.example\",\"account\":\"acc-9\",\"token\":\"tok-SECRET\",\"socket\":\"" + socket +
           "\"}\n",
       0, ""},
      {"{\"source\":\"x\"} trailing", 1, "olva: "},
  };
  for (const Case& c : cases) {
    Child install({"notifications", "install"}, env);
    install.write_input(c.input);
    install.close_input();
    Finished f = install.wait();
    EXPECT_EQ(f.status, c.status) << f.err;
    EXPECT_EQ(f.out, "");
    EXPECT_NE(f.err.find(c.err_part), std::string::npos) << f.err;
    EXPECT_EQ(f.err.find("SECRET"), std::string::npos);
  }
  Child status({"notifications", "status", "--socket", socket}, env);
  status.close_input();
  Finished f = status.wait();
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_TRUE(f.out.starts_with("[\n  {\n    \"account\": \"acc-9\",\n    \"server\": \"https://api.example\",\n"))
      << f.out;
  EXPECT_NE(f.out.find("No phone notification status: "), std::string::npos) << f.out;
  EXPECT_TRUE(f.out.ends_with("}\n]\n")) << f.out;
  EXPECT_EQ(f.out.find("SECRET"), std::string::npos);

  Child empty({"notifications", "status", "--socket", socket + ".none"}, env);
  empty.close_input();
  EXPECT_EQ(empty.wait().out, "[]\n");

  std::ifstream log(home.path() / ".olva" / "log" / "olva.jsonl");
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace olva::testing

namespace olva::testing {
namespace {

// A publisher whose session cannot be reached records why in its status file and keeps trying;
// a second publisher of the same configuration leaves at once without touching the status.
TEST(CliProcess, NotificationPublisherHoldsItsLockAndRecordsFailures) {
  TempDir home{"olva-publisher"};
  const std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                               {"OLVA_HOME", (home.path() / ".olva").string()},
                                               {"OLVA_RELAY", "\x01unset"}};
  for (const char* name : {"reg.json", "reg"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path config = home.path() / name;
    std::ofstream(config) << "{\"source\":\"" << std::string(64, 'd')
                          << "\",\"server\":\"http://127.0.0.1:9\",\"account\":\"a\",\"token\":\"tok-SECRET\",\"socket\":\""
                          << (home.path() / "absent.sock").string() << "\"}";
    const auto status_file = std::filesystem::path(config).replace_extension("status");
    Child first({"notifications", "run", "--config", config.string()}, env);
    first.close_input();
    std::string status;
    for (int i = 0; i < 100 && status.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(status_file);
      status.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_TRUE(status.starts_with("{\"error\":\"")) << status;
    EXPECT_NE(status.find("absent.sock"), std::string::npos) << status;
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(config).replace_extension("lock")));
    const auto written = std::filesystem::last_write_time(status_file);

    Child second({"notifications", "run", "--config", config.string()}, env);
    second.close_input();
    Finished f = second.wait();
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(std::filesystem::last_write_time(status_file), written);
  }
  std::ifstream log(home.path() / ".olva" / "log" / "olva.jsonl");
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(logged.find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace olva::testing
