// `olva agents exec`, `accounts`, `sign-out` and `connect` as a person runs them: the real console program,
// with stand-ins for the agents' own tools on its PATH.
#include <gtest/gtest.h>

#include <fstream>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/testing/temp.h"
#include "core/agents/agent_tools_test_support.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
namespace async = base::async;
using testing::write_text;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the calling test.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The code stays -1 when the program could not be started, its output could not be collected, or
// it ended without an exit code.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Each test gets its own temporary folder, which serves as the home folder, the configuration root
// and the working directory of the programs it runs. Saved connections therefore last across
// several olva() calls within one test, but do not reach the next test.
class AgentsCommands : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_fake_agent_tools(bin()); }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path home() const { return dir_.path() / "olva-home"; }

  // Runs the console program once, to its end, and returns its exit code and both output streams.
  // Extra variables in env are applied last and can override the defaults set here.
  Ran olva(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
           std::string input = {}) {
    async::Command cmd(OLVA_BINARY);
    cmd.args(std::move(args));
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", dir_.path().string()},
             {"OLVA_HOME", home().string()},
             {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
             {"XDG_DATA_HOME", (dir_.path() / "data").string()},
             {"PATH", bin().string() + ":/usr/bin:/bin"},
             {"OLVA_NPM_REGISTRY", "http://127.0.0.1:1"}})
      cmd.env(name, value);
    // Variables inherited from the developer's shell could redirect a tool or supply a key, so
    // they are removed. This has to happen before env is applied, because tests put some of them
    // back, such as OLVA_SYSTEM_AGENTS.
    for (const char* name : {"CODEX_PATH", "CLAUDE_CODE_EXECUTABLE", "CODEX_HOME", "CLAUDE_CONFIG_DIR", "CODEX_CONFIG",
                             "OPENAI_API_KEY", "OLVA_RELAY", "OLVA_SYSTEM_AGENTS"})
      cmd.env_remove(name);
    for (auto& [name, value] : env) cmd.env(name, value);
    cmd.current_dir(dir_.path());
    cmd.set_stdin(async::Stdio::pipe).set_stdout(async::Stdio::pipe).set_stderr(async::Stdio::pipe);
    // The lambda captures nothing; command and input are passed by value and so live in the
    // coroutine's own frame.
    return rt_.block_on([](async::Command c, std::string in) -> async::Task<Ran> {
      auto child = c.spawn(co_await boost::asio::this_coro::executor);
      if (!child) co_return Ran{};
      if (!in.empty()) (void)co_await async::write_all(*child->stdin_pipe(), in);
      auto out = co_await child->wait_with_output();
      if (!out) co_return Ran{};
      co_return Ran{out->status.code.value_or(-1), out->stdout_text, out->stderr_text};
    }(std::move(cmd), std::move(input)));
  }
  // A failed assertion here returns from save() only; the calling test carries on and is still
  // marked as failed.
  void save(const std::string& json) { ASSERT_EQ(olva({"agents", "connections", "--set", json}).code, 0) << json; }

  base::testing::TempDir dir_{"olva-agents-cmd"};
  async::Runtime rt_{2, 2};
};

TEST_F(AgentsCommands, ExecRunsTheToolThroughItsConnectionAndEndsWithItsExitCode) {
  save(R"({"id":"me","label":"Me","agent":"codex","setup":{"kind":"subscription"}})");
  // The number left in the connection's folder is the exit code the test expects back from the
  // whole command, which shows that the tool ran against that folder.
  write_text(home() / "agent-connections" / "me" / "exit", "3");
  auto ran = olva({"agents", "exec", "codex", "--connection", "me", "--", "exec", "--json"},
                  {{"OPENAI_API_KEY", "sk-mine"}});
  EXPECT_EQ(ran.code, 3) << ran.err;
  // The person's arguments first, then the options that pin the subscription account.
  EXPECT_NE(ran.out.find("codex exec --json -c model_provider=\"openai\" -c forced_login_method=\"chatgpt\"\n"),
            std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("MODEL_PROVIDER=openai\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("CODEX_HOME=" + (home() / "agent-connections" / "me").string() + "\n"), std::string::npos);
  // The newline right after the equals sign makes this a check for an empty value; sk-mine was in
  // the environment of the olva command itself.
  EXPECT_NE(ran.out.find("OPENAI_API_KEY=\n"), std::string::npos) << "the person's own key never reaches it";
  // Without a connection the tool runs as it is, with nothing added.
  ran = olva({"agents", "exec", "codex", "login"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  // Comparing the whole first line, rather than searching for a part of it, proves that no options
  // were appended.
  EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), "codex login");
}

TEST_F(AgentsCommands, ExecRefusesBeforeStartingAnything) {
  save(R"({"id":"work","label":"Work","agent":"claude","setup":{"kind":"subscription"}})");
  save(R"({"id":"azure","label":"Azure","agent":"codex","setup":{"kind":"provider","organization":"acme","integration":"az"}})");
  write_text(dir_.path() / "proj" / ".claude" / "settings.json", R"({"apiKeyHelper":"./key.sh"})");
  // The expected message contains this path, so symbolic links are resolved first; a temporary
  // folder reached through a link could otherwise be spelled differently.
  const std::string proj = fs::canonical(dir_.path() / "proj").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"codex", "--connection", "work"}, "work is a claude connection, not a codex connection"},
      {{"codex", "--connection", "gone"}, "Agent connection gone is not saved on this machine"},
      {{"codex", "--connection", "a.b"}, "Invalid agent connection ID"},
      {{"claude", "--connection", "work", "--cwd", proj},
       proj + "/.claude/settings.json sets apiKeyHelper, which can override the selected account. Remove that account "
              "setting or choose Existing account to use this folder's configuration."},
      {{"codex", "--connection", "azure"}, "this machine is not signed in to Olva: run `olva account login` to sign it in"},
      {{"gemini"}, "Agent support needs installation or repair. gemini is not installed or its configured launcher is "
                   "missing. Install it in Settings \u2192 Agents on this machine, or repair its configured path."},
      {{"nobody", "--adapter"}, "Unknown agent: nobody"},
      {{"claude", "--adapter"}, "Agent support needs installation or repair."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"agents", "exec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto ran = olva(args);
    EXPECT_EQ(ran.code, 1) << c.error;
    // Only the first line of the error output is compared, so further lines of advice do not
    // matter to this test.
    EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), "olva: " + c.error);
  }
  // Checked once after the loop, so it covers the two saves as well as every refused case.
  EXPECT_FALSE(fs::exists(bin() / "calls.log")) << "no tool was started";
}

TEST_F(AgentsCommands, ExecAdapterRunsTheConfiguredLaunchCommand) {
  // After TOML unescaping, the value is a command line with a leading assignment and a quoted
  // shell script. The shell takes the trailing a as $0 and the b given after --adapter as $1, so
  // the script prints "hi there a b" and exits with 5.
  write_text(dir_.path() / "config" / "olva" / "config.toml",
             "[agents]\nmine = \"GREETING='hi there' /bin/sh -c 'echo \\\"$GREETING\\\" \\\"$0\\\" \\\"$1\\\"; exit 5' a\"\n");
  auto ran = olva({"agents", "exec", "mine", "--adapter", "b"});
  EXPECT_EQ(ran.code, 5) << ran.err;
  EXPECT_EQ(ran.out, "hi there a b\n");
  // A managed adapter found among the system's programs is told its agent's tool.
  testing::write_script(bin() / "codex-acp", "echo \"CODEX_PATH=$CODEX_PATH\"\n");
  ran = olva({"agents", "exec", "codex", "--adapter"}, {{"OLVA_SYSTEM_AGENTS", "1"}});
  EXPECT_EQ(ran.code, 0) << ran.err;
  // olva() removes CODEX_PATH from the environment, so the path printed here can only have been
  // set by the command.
  EXPECT_EQ(ran.out, "CODEX_PATH=" + (bin() / "codex").string() + "\n");
}

TEST_F(AgentsCommands, AccountsListsEveryAccountAsJson) {
  // This folder lies directly under HOME, so it describes the person's existing account, which is
  // listed first and with a null connection. The saved provider connection follows with its own
  // id.
  write_text(dir_.path() / ".claude" / "status.json", R"({"loggedIn":true,"email":"me@example.com"})");
  save(R"({"id":"prov","label":"Bedrock","agent":"claude","setup":{"kind":"provider","organization":"acme","integration":"aws"}})");
  auto ran = olva({"agents", "accounts", "claude", "--json"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, R"([{"agent":"claude","connection":null,"name":"me@example.com","standing":{"state":"signed_in"}},)"
                     R"({"agent":"claude","connection":"prov","name":"Bedrock","standing":{"state":"provider"}}])"
                     "\n");
  ran = olva({"agents", "accounts", "claude"});
  // The text form puts the connection's id in brackets after its label; the existing account has
  // no id to show.
  EXPECT_EQ(ran.out, "me@example.com: signed in\nBedrock (prov): provider connection\n");
}

TEST_F(AgentsCommands, RuntimeAgentRunsAnAdapterInTheForeground) {
  // The script reports the tool path it was given and ends with 4, so one run checks both the
  // variable and the passing on of the exit code.
  testing::write_script(bin() / "claude-agent-acp", "echo \"tool=$CLAUDE_CODE_EXECUTABLE\"\nexit 4\n");
  auto ran = olva({"runtime", "--agent", "claude-agent-acp"}, {{"OLVA_SYSTEM_AGENTS", "1"}});
  EXPECT_EQ(ran.code, 4) << ran.err;
  EXPECT_EQ(ran.out, "tool=" + (bin() / "claude").string() + "\n");
  // codex names an agent and not an adapter, and this option accepts only the latter.
  ran = olva({"runtime", "--agent", "codex"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')), "olva: Unknown agent adapter: codex");
  ran = olva({"runtime", "--agent", "olva-ai"});
  EXPECT_EQ(ran.err.substr(0, ran.err.find('\n')),
            "olva: Connect your Olva account to use Olva AI on this machine. Your conversation will continue after you "
            "approve access.");
  EXPECT_TRUE(ran.out.empty()) << "standard output is the agent protocol's";
}

TEST_F(AgentsCommands, PrepareUpdatesTheToolThenReadiesItsAdapter) {
  auto ran = olva({"agents", "prepare", "gemini"});
  EXPECT_EQ(ran.err, "olva: Install Gemini using https://github.com/google-gemini/gemini-cli\n");
  ran = olva({"agents", "prepare", "codex"});
  EXPECT_EQ(ran.code, 1);
  // The tool's own output shows as progress while it updates.
  EXPECT_TRUE(ran.err.starts_with("Asking Codex to update\u2026\ncodex update\n")) << ran.err;
  // No adapter is installed, and the registry that would name its release does not answer.
  EXPECT_NE(ran.err.find("\nolva: Could not look up the newest @agentclientprotocol/codex-acp: "), std::string::npos)
      << ran.err;
  // With this script on the PATH and OLVA_SYSTEM_AGENTS set, preparing olva-ai succeeds although
  // the registry still gives no answer.
  testing::write_script(bin() / "codex-acp", "exit 0\n");
  ran = olva({"agents", "prepare", "olva-ai"}, {{"OLVA_SYSTEM_AGENTS", "1"}});
  EXPECT_EQ(ran.code, 0) << ran.err;
}

TEST_F(AgentsCommands, UsageHandsOutTheLastGoodReadingWhenAFreshOneFails) {
  // The label is empty, so the reading below is headed by the account's email address instead.
  save(R"({"id":"cx","label":"","agent":"codex","setup":{"kind":"subscription"}})");
  write_text(home() / "agent-connections" / "cx" / "account.json", R"({"type":"chatgpt","email":"c@example.com"})");
  write_text(home() / "agent-connections" / "cx" / "limits.json", R"({"rateLimits":{"primary":{"usedPercent":25}}})");
  auto ran = olva({"agents", "usage", "codex", "--connection", "cx"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "c@example.com\nSession: 25% used\n");
  // Without this file a fresh reading fails, and the command has to fall back on the one from the
  // previous run. It still exits with 0, but marks the result as stale and includes the error.
  fs::remove(home() / "agent-connections" / "cx" / "limits.json");
  ran = olva({"agents", "usage", "codex", "--connection", "cx", "--json"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_NE(ran.out.find(R"("stale":true,"error":"Codex could not read usage for this account"})"), std::string::npos)
      << ran.out;
  ran = olva({"agents", "usage", "gemini", "--json"});
  EXPECT_NE(ran.out.find(R"({"Unsupported":{"reason":"Subscription usage is not reported for this agent"}})"),
            std::string::npos);
}

TEST_F(AgentsCommands, NotificationsSourceIsTheSessionsOwnAndStaysTheSame) {
  auto first = olva({"notifications", "source", "--socket", "/run/a.sock"});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out.size(), 65u) << first.out;
  // Every olva() call is a new process, so equal output means the source does not depend on the
  // run; the next check shows that it does depend on the socket path.
  EXPECT_EQ(olva({"notifications", "source", "--socket", "/run/a.sock"}).out, first.out);
  EXPECT_NE(olva({"notifications", "source", "--socket", "/run/b.sock"}).out, first.out);
}

TEST_F(AgentsCommands, SignOutAndAKeyTypedOnStandardInput) {
  const fs::path codex = dir_.path() / ".codex";
  // The key is typed with spaces before it and a line feed after it.
  auto ran = olva({"agents", "connect", "codex", "--api-key", "--json"}, {}, "  sk-typed\n");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), R"({"step":"api_key"})") << ran.out;
  EXPECT_EQ(ran.out.find("sk-typed"), std::string::npos) << "the key is never shown";
  // The existing account's folder under HOME now records an API key sign-in, which the sign-out
  // below has to remove.
  EXPECT_NE(read_file(codex / "account.json").find("apiKey"), std::string::npos);

  ran = olva({"agents", "sign-out", "codex"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_FALSE(fs::exists(codex / "account.json"));
  // No input is given this time, so there is no key to read and the command reports a cancelled
  // sign-in.
  ran = olva({"agents", "connect", "codex", "--api-key"});
  EXPECT_EQ(ran.code, 1);
  EXPECT_NE(ran.err.find("Sign-in cancelled"), std::string::npos) << ran.err;

  // A saved subscription account is signed out, then forgotten.
  save(R"({"id":"work","label":"Work","agent":"claude","setup":{"kind":"subscription"}})");
  write_text(home() / "agent-connections" / "work" / "status.json", R"({"loggedIn":true})");
  // The connection is named by its label, Work, while its id is work.
  ran = olva({"agents", "sign-out", "claude", "--connection", "Work"});
  EXPECT_EQ(ran.code, 0) << ran.err;
  // The empty list shows that signing out also deleted the saved connection.
  EXPECT_EQ(olva({"agents", "connections"}).out, "[]\n");
  ran = olva({"agents", "sign-out", "gemini"});
  EXPECT_NE(ran.err.find("Olva cannot sign out of gemini automatically"), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace olva::core::agents
