/*
 * Checks three things: the folders searched for helper programs, the reading of a desktop status
 * reply, and the MCP servers an agent is offered. The first two are plain calls on a fixed
 * environment or fixed input. The offer tests put shell scripts into a temporary folder at the
 * front of PATH, so that the lookup and the status run meet them first, and rewriting a script
 * between calls changes the answer. The launch tests start a peer agent and read the offers back
 * from the session/new request in its record. PATH and the scripts must therefore be in place
 * before an offer or launch is made.
 */
#include "core/acp/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/async/child.h"
#include "base/json/write.h"
#include "base/log/log.h"
#include "base/version.h"
#include "core/acp/peer_agent_test_support.h"

namespace olva::core::acp {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using namespace testing;
using olva::acp::McpServerStdio;
using base::testing::ScopedEnv;
using base::testing::TempDir;

TEST(ToolSearch, StandardFoldersThenPathAndPathFirstForAdapters) {
  // This value equals one of the standard folders, with two others between them in the list, so
  // dropping repeats globally would shorten the result by one.
  ScopedEnv bin("XDG_BIN_HOME", "/usr/local/bin");
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", "/d");
  // The doubled /p1 tells the two lists apart: the tool search folds the neighbours into one, the
  // agent's search path keeps both.
  ScopedEnv path("PATH", "/usr/bin:/p1:/p1");
  // Only consecutive repeats go: /usr/local/bin stays twice, /usr/bin and /p1 once each.
  std::vector<std::string> tools = {"/usr/local/bin", "/d/olva/node/bin", "/opt/homebrew/bin", "/usr/local/bin",
                                    "/home/linuxbrew/.linuxbrew/bin", "/usr/bin", "/p1"};
  EXPECT_EQ(tool_search_dirs(), tools);
  // An agent's path is PATH as it stands followed by the whole tool list, so /usr/bin and /p1 turn
  // up again at the end. Programs the user has on PATH therefore win over the standard folders.
  std::vector<std::string> agent = {"/usr/bin", "/p1", "/p1"};
  agent.insert(agent.end(), tools.begin(), tools.end());
  EXPECT_EQ(agent_program_search_path(), agent);
  // With PATH unset nothing is put in front, not even an empty entry, and the list starts with the
  // first tool folder.
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(agent_program_search_path().front(), "/usr/local/bin");
}

// Covers both ways a status request goes wrong. A run that did not exit with 0 is reported with
// its trimmed stderr, even when its stdout holds a well-formed running reply, as in the third
// case. A run that exited with 0 but printed something unreadable is reported as an invalid status
// with the reader's reason. Column 19 in the last case is the closing brace of the 19-character
// reply, where the reader finds out that the port is absent.
TEST(DesktopStatusReply, FailedRequestsAndUnreadableRepliesAreTwoMessages) {
  using async_output = base::async::Output;
  struct Case {
    // Empty stands for a process that ended by a signal and so has no exit code.
    std::optional<int> code;
    std::string out, err, want;
  };
  std::vector<Case> cases = {
      {0, "{\"state\":\"running\",\"port\":5901}\n", "", "running"},
      {0, "{\"state\":\"starting\",\"message\":\"Booting\"}", "", "other"},
      {1, "{\"state\":\"running\",\"port\":5901}", "  no bus \n", "Desktop request failed: no bus"},
      {std::nullopt, "", " killed\t", "Desktop request failed: killed"},
      {0, "{\"state\":\"running\",\"port\":5901} x", "", "The machine returned an invalid desktop status: "},
      // A running session names its viewer's port: a reply without it is no status.
      {0, "{\"state\":\"running\"}", "", "The machine returned an invalid desktop status: missing field `port` at line 1 column 19"},
  };
  for (const auto& c : cases) {
    // Exactly one of code and signal is set, as for a real process: a case without a code gets
    // signal 9.
    async_output output{base::async::ExitStatus{c.code, c.code ? std::nullopt : std::optional<int>(9)}, c.out, c.err};
    auto read = read_desktop_status_reply(output);
    // Folds the three possible results into one string, so that a case needs a single expected
    // text: "running", "other" for another valid state, or the error message.
    std::string got = read ? (std::holds_alternative<pane::protocol::desktop_status::Running>(*read) ? "running" : "other") : read.error().message;
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    // An expected text ending in a colon and space is a prefix: the check then asks for some text
    // after it without fixing the wording. The other cases must match in full.
    if (!c.want.ends_with(": ")) EXPECT_EQ(got, c.want);
    else EXPECT_GT(got.size(), c.want.size()) << "the reader's own text follows";
  }
}

// The stream is a temporary, so the file is flushed and closed at the end of that statement. This
// matters because a script still open for writing may be cut short or refused by the system when
// it is run. An existing file is replaced, which lets a test change a program's behaviour between
// two calls.
void write_program(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
}

/// A folder with a stand-in `cua-driver` and, optionally, an `olva-desktop` whose `status` run
/// prints `out`, writes `err` and exits with `rc`.
struct FakeTools {
  TempDir dir{"olva-tools"};
  FakeTools() { write_program(dir.path() / "cua-driver", "exit 0"); }
  // Both texts are pasted between single quotes in the script, so they must not contain a single
  // quote themselves. printf with %s adds no newline and leaves backslashes and percent signs
  // alone. A run with another first argument than `status` exits with 9, so a wrong call shows up
  // as a failed request.
  void desktop(const std::string& out, const std::string& err = "", int rc = 0) const {
    write_program(dir.path() / "olva-desktop", "[ \"$1\" = status ] || exit 9\nprintf '%s' '" + out + "'\nprintf '%s' '" +
                                                   err + "' >&2\nexit " + std::to_string(rc));
  }
  void no_desktop() const { fs::remove(dir.path() / "olva-desktop"); }
  std::string path_value() const { return dir.path().string() + ":" + base::env_var("PATH").value_or(""); }
};

// Asks afresh on each call and waits for the answer; an empty result means that computer control
// is not offered.
std::optional<olva::acp::McpServer> offered() { return rt().block_on(offer_computer_control()); }

// Walks the messages the peer received and collects server names from the session/new requests, in
// the order sent. Messages without a method are passed over. A session/new must carry
// params.mcpServers, with a name in each entry, because those lookups are dereferenced directly.
std::vector<std::string> offered_names(const std::vector<base::json::Value>& received_lines) {
  std::vector<std::string> names;
  for (const auto& m : received_lines)
    if (const auto* method = m.find("method"); method && method->as_string() == "session/new")
      for (const auto& server : m.find("params")->find("mcpServers")->as_array()) names.push_back(server.find("name")->as_string());
  return names;
}

// The decision rests on the program's file name alone: `olva` or `olva.exe`, matched with case. A
// folder called olva does not count, nor does a longer name such as olva-native, and an unknown
// program gets no server.
TEST(ToolOffers, TheOwnToolServerOnlyForAProgramNamedOlva) {
  struct Case {
    std::optional<fs::path> program;
    bool offered;
  };
  const std::vector<Case> cases = {{"/opt/x/olva", true},   {"/opt/x/olva.exe", true}, {"/opt/x/Olva", false},
                                   {"/opt/x/olva-native", false}, {"/opt/olva/x", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    auto servers = browser_tool_servers("/p/panes/local-7.sock", c.program);
    ASSERT_EQ(servers.size(), c.offered ? 1u : 0u) << (c.program ? c.program->string() : "none");
    if (!c.offered) continue;
    const auto& s = std::get<McpServerStdio>(servers[0]);
    EXPECT_EQ(s.name, "olva-browser");
    EXPECT_EQ(s.command, c.program->string());
    EXPECT_EQ(s.args, (std::vector<std::string>{"--mcp-bridge", "/p/panes/local-7.sock"}));
    EXPECT_TRUE(s.env.empty());
  }
  // The byte FF is not valid UTF-8 and the argument ends up in JSON text, so it is replaced by
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(std::get<McpServerStdio>(browser_tool_servers("/p/\xff.sock", fs::path("/x/olva"))[0]).args[1], "/p/\xEF\xBF\xBD.sock");
}

TEST(ToolOffers, ComputerControlFollowsTheDesktopSession) {
  FakeTools tools;
  ScopedEnv path("PATH", tools.path_value());
  auto cua = offered();
  ASSERT_TRUE(cua);  // no olva-desktop: offered without asking
  const auto& entry = std::get<McpServerStdio>(*cua);
  // Compares the whole serialized entry, so the member order and both environment settings are
  // fixed too. The command is the full path found through PATH, not the bare name.
  EXPECT_EQ(json::write(entry),
            R"({"name":"cua","command":")" + (tools.dir.path() / "cua-driver").string() +
                R"(","args":["mcp","--direct"],"env":[{"name":"CUA_DRIVER_RS_TELEMETRY_ENABLED","value":"false"},)"
                R"({"name":"CUA_DRIVER_RS_UPDATE_CHECK","value":"false"}]})");
  tools.desktop(R"({"state":"running","port":5901})");
  EXPECT_TRUE(offered());
  // These replies come with exit code 0, so the state alone causes the refusal. The last one says
  // running but names no port and is therefore unreadable as a status.
  for (const char* state : {R"({"state":"stopped"})", R"({"state":"starting","message":"Booting"})",
                            R"({"state":"needs_password"})", R"({"state":"failed","message":"no X"})",
                            R"({"state":"unsupported"})", R"({"state":"running"})"}) {
    tools.desktop(state);
    EXPECT_FALSE(offered()) << state;
  }
  tools.desktop("", "  no session bus\n", 2);
  EXPECT_FALSE(offered());
  tools.desktop(R"({"state":"dancing"})");
  EXPECT_FALSE(offered());
  fs::remove(tools.dir.path() / "cua-driver");
  // The desktop is back to the state that led to an offer above, which leaves the removed driver
  // as the reason for the refusal.
  tools.desktop(R"({"state":"running","port":5901})");
  EXPECT_FALSE(offered());  // no driver: nothing to offer, the desktop is not asked
}

TEST(ToolOffers, AnAgentOnAnotherMachineGetsNoTools) {
  SKIP_WITHOUT_PEERS();
  FakeTools tools;
  ScopedEnv path("PATH", tools.path_value());
  // The two rounds differ in the launch place alone. Each has its own PeerRun, so the second
  // record does not contain the first round's session/new.
  for (bool remote : {false, true}) {
    PeerRun run;
    auto launch = run.launch("plain");
    if (remote) launch.place = LaunchPlace{LaunchPlace::Remote{}};
    auto agent = rt().block_on(launch_acp_agent(std::move(launch)));
    ASSERT_TRUE(agent) << agent.error().to_string();
    agent = std::unexpected(AgentStartError::closed());  // drops the agent
    // This test program is not named olva, so only computer control is offered here.
    EXPECT_EQ(offered_names(received(run.record)), remote ? std::vector<std::string>{} : std::vector<std::string>{"cua"});
  }
}

// The own tool server needs a running program named `olva`: the test program runs this test
// again under that name (a hard link), where both offers are made and the failed desktop check is
// logged.
TEST(ToolOffers, ALaunchByOlvaOffersTheToolServerThenComputerControl) {
  SKIP_WITHOUT_PEERS();
  auto self = running_program_path();
  ASSERT_TRUE(self);
  // The file name decides the role. Under another name this is the parent, which starts the copy
  // and returns; the copy sees `olva` and skips the block, so the rerun happens once.
  if (self->filename() != "olva") {
    TempDir bin{"olva-named"};
    auto named = bin.path() / "olva";
    std::error_code ec;
    fs::create_hard_link(*self, named, ec);
    // A hard link cannot cross file systems, so a temporary folder on another one needs a real
    // copy.
    if (ec) fs::copy_file(*self, named);
    FakeTools tools;
    TempDir home{"olva-home"};
    // The coroutine reaches its captures through the lambda object, so the lambda is kept in a
    // named variable that lives until block_on returns.
    auto run = [&]() -> base::async::Task<base::Result<base::async::Output>> {
      auto child = base::async::Command(named.string())
                       .arg("--gtest_filter=ToolOffers.ALaunchByOlvaOffersTheToolServerThenComputerControl")
                       .env("PATH", tools.path_value())
                       .env("OLVA_HOME", home.path().string())
                       .env("OLVA_LOG", "olva_core=warn")
                       .env("OLVA_TEST_TOOLS", tools.dir.path().string())
                       .set_stdin(base::async::Stdio::null)
                       .set_stdout(base::async::Stdio::pipe)
                       .set_stderr(base::async::Stdio::pipe)
                       .spawn(co_await boost::asio::this_coro::executor);
      if (!child) co_return std::unexpected(child.error());
      co_return co_await child->wait_with_output();
    };
    auto out = rt().block_on(run());
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(out->status.success()) << out->stdout_text << out->stderr_text;
    // Success alone is not enough: gtest also exits with 0 when the filter matches nothing or the
    // test is skipped. This line appears only if one test really ran and passed.
    EXPECT_NE(out->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_text;
    return;
  }
  // Here under the name olva, with the stand-ins of the parent's FakeTools on PATH.
  fs::path tools = base::env_var("OLVA_TEST_TOOLS").value();
  auto desktop = [&](const std::string& out, const std::string& err, int rc) {
    write_program(tools / "olva-desktop", "printf '%s' '" + out + "'\nprintf '%s' '" + err + "' >&2\nexit " + std::to_string(rc));
  };
  // Must be written before the launch, because the offers are made while the agent is being
  // started.
  desktop(R"({"state":"running","port":5901})", "", 0);
  PeerRun run;
  auto agent = rt().block_on(launch_acp_agent(run.launch("plain")));
  ASSERT_TRUE(agent) << agent.error().to_string();
  // Storing an error destroys the running agent held in `agent` before its record is read.
  agent = std::unexpected(AgentStartError::closed());
  auto sent = received(run.record);
  EXPECT_EQ(offered_names(sent), (std::vector<std::string>{"olva-browser", "cua"}));
  for (const auto& m : sent)
    if (const auto* method = m.find("method"); method && method->as_string() == "session/new")
      EXPECT_EQ(json::write(m.find("params")->find("mcpServers")->as_array()[0]),
                R"({"name":"olva-browser","command":")" + self->string() + R"(","args":["--mcp-bridge",")" +
                    (run.dir.path() / "pane.sock").string() + R"("],"env":[]})");

  // A failed status check is a warning in the log; a stopped desktop is silent.
  base::log::init_logging(base::log::Surface::cli, base::kVersion, false);
  desktop(R"({"state":"stopped"})", "", 0);
  EXPECT_FALSE(offered());
  // Exit code 3 makes this a failed request, unlike the valid stopped reply before it.
  desktop("", "  no session bus \n", 3);
  EXPECT_FALSE(offered());
  auto log = base::log::log_file_path();
  ASSERT_TRUE(log);
  std::ifstream in(*log);
  std::vector<std::string> warnings;
  for (std::string line; std::getline(in, line);)
    if (line.find("olva_core::acp") != std::string::npos) warnings.push_back(line);
  // Two refusals but one line: the stopped desktop added none. The message carries the script's
  // stderr with its blanks and newline trimmed.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(R"("msg":"Computer control is not offered: Desktop request failed: no session bus")"), std::string::npos)
      << warnings[0];
}

}  // namespace
}  // namespace olva::core::acp
