/*
 * Runs setup_agent_cli from end to end against fakes: shell scripts play npm and the agent tools,
 * and a local HTTP stub answers the registry lookups. The fixture points PATH, HOME and the data
 * folder into a temporary directory before each test. The fake npm logs its arguments, and the
 * tests read that log, the progress lines and the adapter names given to the callback to tell
 * which steps ran.
 */
#include "core/agents/agent_setup.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fstream>

#include "base/fs.h"
#include "base/testing/temp.h"
#include "core/agents/http_stub_test_support.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
namespace async = base::async;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// Overwrites an existing script, which lets a test change a program's behaviour between two
// set-ups. The owner's execute bit is needed for the tool lookup to accept the file.
void script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

/// A home of its own, a registry that names Codex 1.2.3 and Claude 2.0.0, and a fake `npm` on PATH
/// whose behaviour the test writes.
class AgentSetup : public ::testing::Test {
 protected:
  void SetUp() override { npm("exit 0\n"); }
  // Logging comes before the body, so the log exists once npm has run, even if the body fails. A
  // missing log therefore means npm was not started.
  void npm(const std::string& body) { script(dir_.path() / "bin" / "npm", "echo \"$@\" >> '" + log() + "'\n" + body); }
  std::string log() const { return (dir_.path() / "npm.log").string(); }
  // The folder where a global npm install with the expected prefix puts its commands; fake
  // installs write their tool here.
  std::string bin() const { return (dir_.path() / "data" / "olva" / "agent-tools" / "bin").string(); }

  // Blocks until the set-up ends. Progress lines and adapter names pile up over several calls
  // within one test.
  base::Result<void> setup(const std::string& agent) {
    return rt_.block_on(setup_agent_cli(agent, [this](std::string_view l) { progress_.emplace_back(l); },
                                        [this](std::string adapter) -> async::Task<base::Result<void>> {
                                          ensured_.push_back(adapter);
                                          co_return base::Result<void>{};
                                        }));
  }

  // Declared first because the members below build their paths from it, and members are
  // initialised in declaration order.
  TempDir dir_{"olva-setup"};
  // The space after "latest" is the one that ends the path in the HTTP request line, so only that
  // exact path matches. Other requests get an object without a version.
  testing::HttpStub registry_{[](int c, const testing::Seen& s) {
    std::string body = s.head.find("/@openai/codex/latest ") != std::string::npos ? R"({"version":"1.2.3"})"
                       : s.head.find("/@anthropic-ai/claude-code/latest ") != std::string::npos ? R"({"version":"2.0.0"})"
                                                                                                : "{}";
    testing::send_all(c, "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
                             "\r\nconnection: close\r\n\r\n" + body);
  }};
  ScopedEnv registry_env_{"OLVA_NPM_REGISTRY", "http://127.0.0.1:" + std::to_string(registry_.port())};
  ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
  ScopedEnv home_{"HOME", dir_.path().string()};
  ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
  // Both override variables are cleared so that the developer's own settings do not steer the
  // lookup.
  ScopedEnv codex_path_{"CODEX_PATH", std::nullopt};
  ScopedEnv claude_path_{"CLAUDE_CODE_EXECUTABLE", std::nullopt};
  async::Runtime rt_{2, 2};
  std::vector<std::string> progress_;
  std::vector<std::string> ensured_;
};

TEST_F(AgentSetup, OnlyClaudeAndCodexAreInstalledAndAMissingConfiguredToolStopsIt) {
  EXPECT_EQ(setup("gemini").error().message, "Install Gemini using https://github.com/google-gemini/gemini-cli");
  EXPECT_EQ(setup("nobody").error().message, "Unknown agent");
  // The value has a slash, so it is taken as a path. No file is there, and the set-up stops
  // instead of installing.
  ScopedEnv missing("CODEX_PATH", (dir_.path() / "gone").string());
  EXPECT_EQ(setup("codex").error().message, "Agent support needs installation or repair. codex");
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(AgentSetup, AMissingToolIsInstalledFromItsPackageAtTheNamedRelease) {
  // The fake installer prints a marked line and a blank one, then creates a codex that reports the
  // release the registry names.
  npm("echo '==> fetched @openai/codex'\necho '   '\nmkdir -p '" + bin() + "'\nprintf '#!/bin/sh\\necho codex-cli 1.2.3\\n' > '" +
      bin() + "/codex'\nchmod +x '" + bin() + "/codex'\n");
  auto r = setup("olva-ai");
  ASSERT_TRUE(r) << r.error().message;
  std::string args = *base::read_file(log());
  EXPECT_NE(args.find("install --global"), std::string::npos) << args;
  EXPECT_NE(args.find("--prefix " + (dir_.path() / "data" / "olva" / "agent-tools").string()), std::string::npos) << args;
  EXPECT_NE(args.find("@openai/codex@1.2.3"), std::string::npos) << args;
  EXPECT_EQ(ensured_, std::vector<std::string>{"codex-acp"});
  // The "==> " marker is stripped and the blank line is not reported at all.
  EXPECT_NE(std::find(progress_.begin(), progress_.end(), "fetched @openai/codex"), progress_.end());
  EXPECT_EQ(std::find(progress_.begin(), progress_.end(), ""), progress_.end());
}

TEST_F(AgentSetup, InstallerFailuresSayWhatWentWrong) {
  // Writes 2000 letters and then an empty line to standard error: the empty line must not replace
  // the long one, which is cut to 500.
  npm("printf '%2000s' x | tr ' ' e >&2\necho >&2\nexit 1\n");
  auto long_line = setup("claude");
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().message,
            "Claude installation failed: " + std::string(500, 'e') + ". Open the installation guide for help.");
  // With nothing on standard error, the fallback sentence takes the place of the error line.
  npm("exit 1\n");
  EXPECT_EQ(setup("claude").error().message,
            "Claude installation failed: The installer did not finish.. Open the installation guide for help.");
  // npm succeeds here but leaves 1.9.9 while the registry names 2.0.0, so the version comparison
  // must reject it.
  npm("mkdir -p '" + bin() + "'\nprintf '#!/bin/sh\\necho 1.9.9\\n' > '" + bin() + "/claude'\nchmod +x '" + bin() + "/claude'\n");
  EXPECT_EQ(setup("claude").error().message,
            "The installer finished, but Olva still finds an older Claude at " + bin() +
                "/claude. Update that installation with its package manager, then check again.");
  // None of the three failures may get as far as the adapter step.
  EXPECT_TRUE(ensured_.empty());
}

TEST_F(AgentSetup, AnUnknownReleaseIsNeverInstalledOpenEnded) {
  // Nothing is expected to listen on this port, so the lookup fails and npm must not run.
  ScopedEnv nowhere("OLVA_NPM_REGISTRY", "http://127.0.0.1:1");
  EXPECT_EQ(setup("codex").error().message,
            "Could not learn the newest Codex release from the npm registry. Check the connection and try again.");
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(AgentSetup, APresentToolIsAskedToUpdateItself) {
  auto tool = dir_.path() / "bin" / "claude";
  // Only the update call fails; any other call prints a version. The expected text carries the
  // script's error line, not its code 3.
  script(tool, "if [ \"$1\" = update ]; then echo 'permission denied' >&2; exit 3; fi\necho 2.0.0\n");
  EXPECT_EQ(setup("claude").error().message,
            "Claude could not update its installation at " + tool.string() +
                ": permission denied. Update or repair it with the installer or package manager that owns it, then "
                "check again.");
  // A silent failure leaves no error line, so the message falls back to the number.
  script(tool, "if [ \"$1\" = update ]; then exit 255; fi\necho 2.0.0\n");
  EXPECT_NE(setup("claude").error().message.find(": exit code: 255. Update"), std::string::npos);
  script(tool, "echo 2.0.0\n");
  ASSERT_TRUE(setup("claude"));
  EXPECT_EQ(ensured_, std::vector<std::string>{"claude-agent-acp"});
  EXPECT_FALSE(fs::exists(log()));  // npm is not involved in an update
}

TEST_F(AgentSetup, TwoSetUpsInOneProcessRunOneAfterTheOther) {
  auto marker = dir_.path() / "running";
  // Each run leaves a marker for 0.3 seconds and logs "overlap" if it finds one already there.
  // Since codex exists, both set-ups take the update path and start this script for the update and
  // again for --version.
  script(dir_.path() / "bin" / "codex", "if [ -e '" + marker.string() + "' ]; then echo overlap >> '" + log() +
                                            "'; fi\ntouch '" + marker.string() + "'\nsleep 0.3\nrm '" + marker.string() +
                                            "'\necho 1.2.3\n");
  auto both = rt_.block_on([]() -> async::Task<std::pair<bool, bool>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ensure = [](std::string) -> async::Task<base::Result<void>> { co_return base::Result<void>{}; };
    // Both set-ups are started together and joined, so they compete for the single turn.
    auto [a, b] = co_await (setup_agent_cli("codex", {}, ensure) && setup_agent_cli("codex", {}, ensure));
    co_return std::pair{a.has_value(), b.has_value()};
  }());
  EXPECT_TRUE(both.first && both.second);
  EXPECT_FALSE(fs::exists(log()));  // no overlap written
}

}  // namespace
}  // namespace olva::core::agents
