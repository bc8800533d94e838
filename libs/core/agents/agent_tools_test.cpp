/*
 * Exercises the tool runner with a real shell script and the release lookup with an HTTP stub in
 * place of the npm registry. Each coroutine is driven to its end by a `Runtime`, with the
 * environment replaced for the length of the test. The stub records the requests it sees, which
 * lets a test show that none was sent.
 */
#include "core/agents/agent_tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp.h"
#include "core/agents/http_stub_test_support.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;

TEST(AgentTools, ARunReportsItsExitCodeAndOutputWithoutClaudecode) {
  TempDir dir{"olva-tools"};
  auto tool = dir.path() / "tool";
  // Writes to both streams and exits with 1, so a failing tool must still come back as a finished
  // run. A `CLAUDECODE` that reached the child would show as `v1.2.3 1|` in the output.
  std::ofstream(tool) << "#!/bin/sh\necho \"v1.2.3 $CLAUDECODE|$(pwd)\"\necho oops >&2\nexit 1\n";
  fs::permissions(tool, fs::perms::owner_all);
  ScopedEnv claudecode("CLAUDECODE", "1"), home("HOME", dir.path().string());
  base::async::Runtime rt{2, 2};
  auto run = rt.block_on(check_agent_cli(tool.string(), {"--version"}));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->exit_code, 1);
  // The temporary path may lead through a symbolic link while the child prints its real folder, so
  // the expected path is resolved first.
  EXPECT_EQ(run->out, "v1.2.3 |" + fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(run->err, "oops\n");
  auto missing = rt.block_on(check_agent_cli((dir.path() / "nowhere").string(), {}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("The CLI could not start: ")) << missing.error().message;
}

TEST(AgentTools, OnlyClaudeAndCodexHaveTools) {
  EXPECT_EQ(agent_tool_package("claude"), "@anthropic-ai/claude-code");
  EXPECT_EQ(agent_tool_variable("codex"), "CODEX_PATH");
  // The lookup goes by the exact id: the managed agent has no package under its own, although its
  // status is checked through Codex.
  EXPECT_FALSE(agent_tool_package("olva-ai"));
  EXPECT_FALSE(agent_tool_variable("gemini"));
}

TEST(AgentTools, TheNewestReleaseComesFromTheRegistrysLatestDocument) {
  // Gives three kinds of answer: a proper version for Codex, a number where a string belongs for
  // Claude, and a 404 with an empty body for the rest.
  testing::HttpStub registry([](int c, const testing::Seen& s) {
    std::string body = s.head.find("/@openai/codex/latest ") != std::string::npos ? R"({"version":"0.46.1"})"
                       : s.head.find("/@anthropic-ai/claude-code/latest ") != std::string::npos ? R"({"version":7})"
                                                                                                : "";
    std::string status = body.empty() ? "404 Not Found" : "200 OK";
    testing::send_all(c, "HTTP/1.1 " + status + "\r\ncontent-type: application/json\r\ncontent-length: " +
                             std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body);
  });
  ScopedEnv base("OLVA_NPM_REGISTRY", "http://127.0.0.1:" + std::to_string(registry.port()) + "/");
  base::async::Runtime rt{2, 2};
  EXPECT_EQ(rt.block_on(newest_agent_release("codex")), "0.46.1");
  EXPECT_EQ(rt.block_on(npm_latest_version("@anthropic-ai/claude-code")).error().message,
            "npm names no release of @anthropic-ai/claude-code");
  // Meets the same unusable document as the lookup above, but here the reason is dropped and only
  // the absence of a value is left.
  EXPECT_FALSE(rt.block_on(newest_agent_release("claude")));
  EXPECT_FALSE(rt.block_on(npm_latest_version("left-pad")));
  auto asked = registry.seen().size();
  EXPECT_FALSE(rt.block_on(newest_agent_release("gemini")));
  EXPECT_FALSE(rt.block_on(newest_agent_release("olva-ai")));
  EXPECT_EQ(registry.seen().size(), asked);  // no request for agents without a tool
}

}  // namespace
}  // namespace olva::core::agents
