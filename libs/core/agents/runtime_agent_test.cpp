/*
 * Runs the whole managed session against a stub service on loopback, with a shell script as the
 * adapter. The script calls the local server with curl and leaves what it saw in files beside
 * itself, which the tests read after the run has ended. Environment variables steer both sides, so
 * the fixture sets or clears them for each test.
 */
#include "core/agents/runtime_agent.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/testing/temp.h"
#include "core/agents/agent_tools_test_support.h"
#include "core/agents/http_stub_test_support.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;

/// The service (whoami, catalogue, responses) on loopback, and an adapter stand-in that asks the
/// local server for the models and one response with the key it was given, as `codex-acp` would.
class ManagedAiRun : public ::testing::Test {
 protected:
  // The script cuts the server's address out of the `base_url` entry in CODEX_CONFIG, so the
  // requests work only if the run passed its real port. The third request uses a wrong key and
  // keeps just the status code. `${OLVA_AI_MODEL-unset}` prints "unset" only for a variable that
  // is absent, not for an empty one.
  void SetUp() override {
    testing::write_script(adapter(), R"SH(base=$(printf '%s' "$CODEX_CONFIG" | sed 's/.*"base_url":"\([^"]*\)".*/\1/')
out="$(dirname "$0")/seen"
curl -s -H "authorization: Bearer $OLVA_AI_LOCAL_KEY" "$base/models" > "$out.models"
curl -s -H "authorization: Bearer $OLVA_AI_LOCAL_KEY" -H 'content-type: application/json' -d '{"input":"hi","client_metadata":{"x":1}}' "$base/responses" > "$out.response"
curl -s -o /dev/null -w '%{http_code}' -H "authorization: Bearer wrong" "$base/models" > "$out.wrong"
printf '%s\n' "MODEL_PROVIDER=$MODEL_PROVIDER" "OLVA_AI_MODEL=${OLVA_AI_MODEL-unset}" "CODEX_HOME=$CODEX_HOME" > "$out.env"
exit "${ADAPTER_EXIT:-0}"
)SH");
  }
  fs::path adapter() const { return dir_.path() / "bin" / "codex-acp"; }
  // A missing or unreadable file gives "(none)", so a script that never ran shows up as a failed
  // comparison. The two dereferences unwrap the result and then the optional inside it.
  std::string seen(const std::string& what) const {
    auto text = base::read_file_if_exists(dir_.path() / "bin" / ("seen." + what));
    return text && *text ? **text : std::string("(none)");
  }
  // The client points at the stub's port, and its token is the one the stub looks for in forwarded
  // requests.
  SignedInService service() {
    SignedInService s{"https://api.example", "acct-1", client::new_api_client("http://127.0.0.1:" + std::to_string(stub_.port()))};
    s.client.token = "device-token";
    return s;
  }
  base::Result<void> run() {
    AdapterLaunch launch = [this](std::string name) -> base::async::Task<base::Result<base::async::Command>> {
      // Recorded on the call itself, so an empty `launched_` proves that no adapter was asked for.
      launched_ = name;
      co_return base::async::Command(adapter().string());
    };
    return rt_.block_on(run_managed_ai(service(), launch));
  }

  TempDir dir_{"olva-ai-run"};
  std::string launched_;
  // The space after each path makes the match cover the whole path. A request that matches none
  // leaves the body empty and is answered with 404.
  testing::HttpStub stub_{[](int c, const testing::Seen& s) {
    std::string body;
    if (s.head.starts_with("GET /v1/whoami "))
      body = R"({"account_id":"acct-1","email":"a@b","kind":"person","email_verified":true,)"
             R"("default_organization_finished":true,"organizations":[{"org_id":"org-1","member_id":"m","is_default":true}]})";
    else if (s.head.starts_with("GET /v1/orgs/org-1/ai "))
      body = R"({"default_model":"m1","models":[{"id":"m1","provider":"openai","rates":{"input":1,"cached_input":1,)"
             R"("cache_write":1,"output":2},"context_tokens":1,"max_output_tokens":2,"max_compaction_output_tokens":3}]})";
    else if (s.head.starts_with("POST /v1/orgs/org-1/ai/responses "))
      body = "forwarded " + s.body + (s.head.find("Bearer device-token") != std::string::npos ? " with the device's sign-in" : "");
    testing::send_all(c, std::string("HTTP/1.1 ") + (body.empty() ? "404 Not Found" : "200 OK") +
                             "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                             "\r\nconnection: close\r\n\r\n" + body);
  }};
  // Uses `dir_`, so it must be declared after it.
  ScopedEnv olva_home_{"OLVA_HOME", (dir_.path() / "home").string()};
  // Cleared, like the two below, so that values from the developer's own shell cannot change the
  // model, the configuration or the exit code.
  ScopedEnv model_{"OLVA_AI_MODEL", std::nullopt};
  ScopedEnv codex_config_{"CODEX_CONFIG", std::nullopt};
  ScopedEnv exit_{"ADAPTER_EXIT", std::nullopt};
  base::async::Runtime rt_{2, 2};
};

TEST_F(ManagedAiRun, TheAdapterReachesItsModelsThroughTheLocalServerWithItsOwnKey) {
  auto r = run();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(launched_, "codex-acp");
  EXPECT_EQ(seen("models"), R"({"object":"list","data":[{"id":"m1","object":"model","owned_by":"openai"}]})");
  // The service receives the body without `client_metadata`, and with the device's token in place
  // of the local key the adapter sent.
  EXPECT_EQ(seen("response"), R"(forwarded {"input":"hi"} with the device's sign-in)");
  EXPECT_EQ(seen("wrong"), "401");
  EXPECT_NE(seen("env").find("MODEL_PROVIDER=olva-ai\nOLVA_AI_MODEL=unset\n"), std::string::npos) << seen("env");
}

TEST_F(ManagedAiRun, AModelNotOfferedOrAFailingAdapterEndsTheRunWithItsSentence) {
  {
    // Scoped so that the second run is back on the default model. The expected sentence ends in a
    // space because the model name is empty.
    ScopedEnv model("OLVA_AI_MODEL", "");
    EXPECT_EQ(run().error().message, "Olva AI does not offer model ");
    EXPECT_TRUE(launched_.empty()) << "nothing starts for a model that is not offered";
  }
  ScopedEnv failing("ADAPTER_EXIT", "3");
  EXPECT_EQ(run().error().message, "Olva AI agent exited with exit code: 3");
  // Called directly because a shell script's exit status holds only 8 bits and could not produce
  // this code.
  EXPECT_EQ(managed_ai_exit_text(static_cast<int>(0xC000013Au)), "Olva AI agent exited with exit code: 0xc000013a");
}

}  // namespace
}  // namespace olva::core::agents
