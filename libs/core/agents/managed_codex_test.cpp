/*
 * Checks the files, the live configuration and the child environment prepared for the `codex-acp`
 * adapter. Inherited settings come in through real environment variables, which `ScopedEnv` sets
 * for one scope, and files go to a temporary folder. The live result is compared as exact JSON
 * text, while the stored copies are parsed back. The last test starts a real `env` process and
 * reads what it prints.
 */
#include "core/agents/managed_codex.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "base/fs.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/testing/temp.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// The order of the two models matters: m2 sits at position 1, and a test below expects that as its
// priority.
ManagedAiContext context_in(const fs::path& folder) {
  ManagedAiContext c;
  c.local_key = std::string(64, 'f');
  c.folder = folder;
  c.catalog.default_model = "m1";
  c.catalog.models.push_back(Model{"m1", "openai", {}, 1000, 10, 5});
  c.catalog.models.push_back(Model{"m2", "anthropic", {}, 2000, 10, 5});
  return c;
}

TEST(ManagedCodex, TheLiveConfigurationNamesTheRunWhileTheStoredCopyDoesNot) {
  TempDir dir{"olva-managed"};
  // The three inherited members meet different fates: the shell policy key stays in the live
  // configuration but not in the stored copy, while the catalogue path and the model are
  // overwritten in both.
  ScopedEnv inherited("CODEX_CONFIG", R"({"shell_environment_policy.set.PATH":"/x","model_catalog_json":"old","model":"prior"})");
  // The test creates neither `ai` nor `abc`, so the write has to make the folder itself.
  auto context = context_in(dir.path() / "ai" / "abc");
  auto live = write_managed_codex_files(context, "m2", "http://127.0.0.1:4567/v1");
  ASSERT_TRUE(live) << live.error().message;
  std::string live_text = json::write(json::Value(*live));
  const std::string models_path = (context.folder / "models.json").string();
  // Comparing the text makes member order part of the check: overwritten members keep their
  // inherited places and new ones follow.
  EXPECT_EQ(live_text,
            R"({"shell_environment_policy.set.PATH":"/x","model_catalog_json":")" + models_path +
                R"(","model":"m2","model_provider":"olva-ai","web_search":"disabled","allow_login_shell":false,)"
                R"("model_providers":{"olva-ai":{"name":"Olva AI","base_url":"http://127.0.0.1:4567/v1",)"
                R"("wire_api":"responses","env_key":"OLVA_AI_LOCAL_KEY","requires_openai_auth":false,)"
                R"("supports_websockets":false,"request_max_retries":0,"stream_max_retries":0}}})");
  // The configuration carries the name of the key's variable in `env_key`, not the key.
  EXPECT_EQ(live_text.find(context.local_key), std::string::npos);

  auto stored = toml::parse_file((context.folder / "config.toml").string());
  EXPECT_FALSE(stored.contains("shell_environment_policy.set.PATH"));
  EXPECT_EQ(stored["model"].value<std::string>(), "m2");
  EXPECT_EQ(stored["model_catalog_json"].value<std::string>(), models_path);
  // The live port 4567 is replaced by the fixed port 9 in the stored copy.
  EXPECT_EQ(stored["model_providers"]["olva-ai"]["base_url"].value<std::string>(), "http://127.0.0.1:9/v1");
  EXPECT_EQ(stored["model_providers"]["olva-ai"]["request_max_retries"].value<std::int64_t>(), 0);

  auto models = json::parse(*base::read_file(models_path));
  ASSERT_TRUE(models);
  const auto& list = models->find("models")->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].find("slug")->as_string(), "m2");
  // Positions count from 0, so the second model has priority 1.
  EXPECT_EQ(list[1].find("priority")->as_u64(), 1u);
}

TEST(ManagedCodex, InheritedConfigurationsThatCannotBeUsed) {
  {
    ScopedEnv inherited("CODEX_CONFIG", "[1]");
    // `[1]` parses as JSON but is not an object, so it is refused.
    EXPECT_TRUE(managed_codex_config("m", "u").error().message.starts_with("Invalid agent environment: "));
  }
  {
    ScopedEnv inherited("CODEX_CONFIG", "null");
    // JSON null is not an object either, yet it is accepted.
    EXPECT_TRUE(managed_codex_config("m", "u"));
  }
  TempDir dir{"olva-managed"};
  // A null member is valid in `CODEX_CONFIG`, so the failure comes later, when the TOML copy is
  // made.
  ScopedEnv inherited("CODEX_CONFIG", R"({"profile":null})");
  auto context = context_in(dir.path());
  auto r = write_managed_codex_files(context, "m1", "http://127.0.0.1:1/v1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "TOML cannot express the null value of profile");
  EXPECT_TRUE(fs::exists(dir.path() / "models.json"));  // written before the refusal
}

TEST(ManagedCodex, TheAdapterGetsTheKeyOnlyInItsEnvironment) {
  ManagedAiContext context = context_in("/home/x/.olva/ai/abc");
  json::Object live;
  live.insert("model", "m1");
  base::async::Runtime rt{1, 1};
  ScopedEnv model("OLVA_AI_MODEL", "m9"), auth("DEFAULT_AUTH_REQUEST", "x");
  // Both are set in this process, so their absence from the output below shows that they were
  // removed.
  base::async::Command env("/usr/bin/env");
  apply_managed_codex_environment(env, live, context);
  env.set_stdin(base::async::Stdio::null).set_stdout(base::async::Stdio::pipe).set_stderr(base::async::Stdio::null);
  std::string out = rt.block_on([](base::async::Command c) -> base::async::Task<std::string> {
    auto child = c.spawn(co_await boost::asio::this_coro::executor);
    if (!child) co_return "";
    // A failed start or wait yields empty text, which fails the first expectation instead of
    // letting the two absence checks pass unnoticed.
    auto o = co_await child->wait_with_output();
    co_return o ? o->stdout_text : "";
  }(std::move(env)));
  // The newlines on both sides tie the match to a whole line, so a longer name or value cannot
  // satisfy it.
  EXPECT_NE(out.find("\nCODEX_CONFIG={\"model\":\"m1\"}\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nOLVA_AI_LOCAL_KEY=" + context.local_key + "\n"), std::string::npos);
  EXPECT_NE(out.find("\nMODEL_PROVIDER=olva-ai\n"), std::string::npos);
  EXPECT_NE(out.find("\nCODEX_HOME=/home/x/.olva/ai/abc\n"), std::string::npos);
  EXPECT_EQ(out.find("OLVA_AI_MODEL="), std::string::npos);
  EXPECT_EQ(out.find("DEFAULT_AUTH_REQUEST="), std::string::npos);
}

}  // namespace
}  // namespace olva::core::agents
