/*
 * Runs the status of a built-in agent from end to end against fake command-line tools, an HTTP
 * stub in place of the npm registry and replaced environment variables. Each test changes a
 * script, a file or a variable, blocks on the status and compares single fields or the whole JSON
 * text. The fakes append their arguments to one log, so a test can also show that a tool was not
 * called. The fixture's members depend on their order: the folder comes before the scripts written
 * into it, and the stub before the variable that carries its port.
 */
#include "core/agents/agent_status.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json/write.h"
#include "base/testing/temp.h"
#include "core/agents/agent_tools_test_support.h"
#include "core/agents/http_stub_test_support.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using base::testing::ScopedEnv;
using base::testing::TempDir;

/// Fake agent tools and an npm registry that names Codex 1.2.10 and Claude 2.0.0.
class LocalAgentStatusTest : public ::testing::Test {
 protected:
  fs::path bin() const { return dir_.path() / "bin"; }
  // The lookup's pointer is used unchecked, so `id` must be one of the catalogue's ids.
  LocalAgentStatus status(std::string_view id) { return rt_.block_on(local_agent_status(*find_builtin_agent(id))); }
  std::string calls() const {
    // There are two layers to unwrap: the read can fail, and the log can be absent because no tool
    // has run yet. Both give an empty text.
    auto text = base::read_file_if_exists(bin() / "calls.log");
    return text && *text ? **text : std::string();
  }

  TempDir dir_{"olva-status"};
  testing::HttpStub registry_{[](int c, const testing::Seen& s) {
    // The space at the end of the pattern is the one after the path in the request line, so the
    // path must end there. Requests for other packages are answered with 2.0.0.
    std::string body = s.head.find("/@openai/codex/latest ") != std::string::npos ? R"({"version":"1.2.10"})"
                                                                                  : R"({"version":"2.0.0"})";
    testing::send_all(c, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
                             "\r\nconnection: close\r\n\r\n" + body);
  }};
  // Must stay below `registry_`, whose port it reads, because members are built in the order of
  // their declaration.
  ScopedEnv registry_env_{"OLVA_NPM_REGISTRY", "http://127.0.0.1:" + std::to_string(registry_.port())};
  testing::FakeToolsHome tools_{dir_.path()};
  // Declared last and so destroyed first, while the folder, the stub and the variables still
  // exist.
  base::async::Runtime rt_{2, 2};
};

TEST_F(LocalAgentStatusTest, AToolTheSystemInstallsIsRunComparedAndAskedAboutItsSignIn) {
  // A tool slower than the registry, so that the newest release is known when the checks end.
  testing::write_text(dir_.path() / ".codex" / "delay", "0.5");
  auto s = status("codex");
  // The versions must be compared as numbers: 3 is below 10, so 1.2.3 has an update to 1.2.10,
  // while as texts "1.2.3" would sort after "1.2.10". The tool is Ready, yet `ready` is false
  // because the adapter is missing.
  EXPECT_EQ(json::write(s),
            R"({"name":"codex","label":"Codex","cli":"Ready","version":"1.2.3","latest":"1.2.10","update":"Available",)"
            R"("cli_detail":null,"adapter_ready":false,"adapter_installable":true,)"
            R"("adapter_detail":"Agent support needs to be installed.","auth":"SignedOut","ready":false,"installable":true,)"
            R"("install_hint":"Olva asks Codex to update its existing installation.",)"
            R"("where_to_get":"https://developers.openai.com/codex/cli"})");
  // The managed agent is Codex for its checks, signed in without asking.
  // The system's adapter must pass its trial: it answers `initialize` with protocol version 1.
  testing::write_script(bin() / "codex-acp", "read l; echo '{\"id\":1,\"result\":{\"protocolVersion\":1}}'\n");
  ScopedEnv system("OLVA_SYSTEM_AGENTS", "1");
  // The log already holds the calls of the first status. Without this the search for `app-server`
  // at the end would cover those too, not just the managed agent's run.
  fs::remove(bin() / "calls.log");
  fs::remove(dir_.path() / ".codex" / "delay");
  auto ai = status("olva-ai");
  EXPECT_EQ(ai.name, "olva-ai");
  EXPECT_EQ(ai.label, "Olva AI");
  EXPECT_EQ(ai.auth, AuthState::SignedIn);
  EXPECT_TRUE(ai.adapter_ready);
  EXPECT_FALSE(ai.adapter_installable) << "the system's own programs are not the system's to install";
  EXPECT_TRUE(ai.ready);
  EXPECT_EQ(ai.install_hint, "Olva asks Codex to update its existing installation.");
  EXPECT_EQ(calls().find("app-server"), std::string::npos) << calls();
}

TEST_F(LocalAgentStatusTest, MissingBrokenAndOtherAgentsToolsAreFields) {
  fs::remove(bin() / "claude");
  auto claude = status("claude");
  EXPECT_EQ(claude.cli, CliState::Missing);
  EXPECT_EQ(claude.auth, AuthState::Unavailable);
  EXPECT_EQ(claude.cli_detail, "Agent support needs installation or repair. claude");
  EXPECT_TRUE(claude.installable);
  EXPECT_EQ(claude.install_hint, "Olva runs the official Claude installer for your user account. No terminal is needed.");
  // Without an installed version there is nothing to compare, whatever the registry names as
  // newest.
  EXPECT_EQ(claude.update, UpdateState::Unknown);

  testing::write_script(bin() / "codex", "exit 2\n");
  auto broken = status("codex");
  EXPECT_EQ(broken.cli, CliState::Broken);
  EXPECT_EQ(broken.cli_detail, "The CLI could not report its version. Repair or reinstall it.");
  EXPECT_EQ(broken.auth, AuthState::Unavailable);

  testing::write_script(bin() / "gemini", "echo \"$0 $*\" >> '" + (bin() / "calls.log").string() + "'\n");
  auto gemini = status("gemini");
  // Ready with a null version: for an agent the system does not install, finding the tool is
  // enough. `latest` is null because `agent_tool_package` has no package for this id.
  EXPECT_EQ(json::write(gemini),
            R"({"name":"gemini","label":"Gemini","cli":"Ready","version":null,"latest":null,"update":"Unknown",)"
            R"("cli_detail":null,"adapter_ready":true,"adapter_installable":false,"adapter_detail":null,)"
            R"("auth":"AgentManaged","ready":true,"installable":false,)"
            R"("install_hint":"Install or update Gemini from its official setup guide, then check again.",)"
            R"("where_to_get":"https://github.com/google-gemini/gemini-cli"})");
  EXPECT_EQ(calls().find("gemini"), std::string::npos) << "its tool is never run";
}

TEST_F(LocalAgentStatusTest, AClaudeToolNamedByItsVariableIsTheOneRunAndAskedAboutItsSignIn) {
  fs::path elsewhere = dir_.path() / "elsewhere" / "claude-tool";
  // Slower than the registry, so that the newest release is known when the checks end.
  testing::write_script(elsewhere, "[ \"$1\" = --version ] && sleep 0.5 && echo 2.0.0 && exit 0\necho '{\"loggedIn\":true}'\n");
  // Created after the fixture, so it replaces the unset state that `FakeToolsHome` gave this
  // variable.
  ScopedEnv named("CLAUDE_CODE_EXECUTABLE", elsewhere.string());
  auto s = status("claude");
  EXPECT_EQ(s.version, "2.0.0");
  EXPECT_EQ(s.update, UpdateState::Current);
  // This check tells the two tools apart: the fake `claude` on PATH also reports 2.0.0, but
  // without a `status.json` it answers `loggedIn` false.
  EXPECT_EQ(s.auth, AuthState::SignedIn);
}

}  // namespace
}  // namespace olva::core::agents
