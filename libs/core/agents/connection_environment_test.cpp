#include "core/agents/connection_environment.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "base/testing/temp.h"
#include "core/agents/agent_tools_test_support.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;

class ConnectionEnvironment : public ::testing::Test {
 protected:
  /// The environment a real child started through the connection sees, one "NAME=value" per line.
  std::string child_env(const Connection& c, base::Result<void>* applied = nullptr,
                        const AgentCredentials* credentials = nullptr) {
    base::async::Command cmd("/usr/bin/env");
    auto r = apply_connection_environment(cmd, c);
    if (r && credentials) r = apply_provider_credentials(cmd, c, *credentials);
    if (applied) *applied = r;
    if (!r) return "";
    return testing::child_stdout(rt_, std::move(cmd));
  }
  static bool has_line(const std::string& env, const std::string& line) {
    return ("\n" + env).find("\n" + line + "\n") != std::string::npos;
  }
  static bool has_name(const std::string& env, const std::string& name) {
    return ("\n" + env).find("\n" + name + "=") != std::string::npos;
  }

  TempDir home_{"olva-connenv"};
  ScopedEnv olva_home_{"OLVA_HOME", home_.path().string()};
  ScopedEnv openai_{"OPENAI_API_KEY", "sk-mine"};
  ScopedEnv base_url_{"ANTHROPIC_BASE_URL", "https://proxy.example"};
  ScopedEnv claudecode_{"CLAUDECODE", "1"};
  ScopedEnv codex_config_{"CODEX_CONFIG", std::nullopt};
  base::async::Runtime rt_{2, 2};
};

TEST_F(ConnectionEnvironment, AClaudeSubscriptionGetsItsFolderAndNoProviderSettings) {
  std::string env = child_env({"work", "", "claude", setup::Subscription{}});
  EXPECT_TRUE(has_line(env, "CLAUDE_CONFIG_DIR=" + (home_.path() / "agent-connections" / "work").string())) << env;
  for (const char* gone : {"OPENAI_API_KEY", "ANTHROPIC_BASE_URL", "CLAUDECODE", "CODEX_CONFIG", "MODEL_PROVIDER"})
    EXPECT_FALSE(has_name(env, gone)) << gone;
  EXPECT_TRUE(fs::is_directory(home_.path() / "agent-connections" / "work"));
}

TEST_F(ConnectionEnvironment, ACodexSubscriptionIsPinnedInItsEnvironmentAndItsOwnConfiguration) {
  fs::create_directories(home_.path() / "agent-connections" / "cx");
  std::ofstream(home_.path() / "agent-connections" / "cx" / "config.toml") << "model_provider = \"azure\"\nmodel = \"o3\"\n";
  std::string env = child_env({"cx", "", "codex", setup::Subscription{}});
  EXPECT_TRUE(has_line(env, R"(CODEX_CONFIG={"allow_login_shell":false,"model_provider":"openai","forced_login_method":"chatgpt"})"))
      << env;
  EXPECT_TRUE(has_line(env, "MODEL_PROVIDER=openai"));
  EXPECT_TRUE(has_line(env, "CODEX_HOME=" + (home_.path() / "agent-connections" / "cx").string()));
  std::string toml = *base::read_file(home_.path() / "agent-connections" / "cx" / "config.toml");
  EXPECT_NE(toml.find("model_provider = 'openai'"), std::string::npos) << toml;
  EXPECT_NE(toml.find("forced_login_method = 'chatgpt'"), std::string::npos) << toml;
  EXPECT_NE(toml.find("model = 'o3'"), std::string::npos) << toml;

  std::ofstream(home_.path() / "agent-connections" / "cx" / "config.toml") << "not = [toml";
  base::Result<void> applied;
  child_env({"cx", "", "codex", setup::Subscription{}}, &applied);
  EXPECT_EQ(applied.error().message, "The saved Codex account has invalid configuration");
}

TEST_F(ConnectionEnvironment, OnlyTheInheritedShellPolicyOfCodexIsKept) {
  ScopedEnv inherited("CODEX_CONFIG", R"({"shell_environment_policy.set.PATH":"/x","model":"o3",)"
                                      R"("shell_environment_policy.setX":1,"allow_login_shell":true})");
  auto kept = inherited_codex_shell_config();
  ASSERT_TRUE(kept);
  EXPECT_EQ(base::json::write(base::json::Value(*kept)),
            R"({"shell_environment_policy.set.PATH":"/x","allow_login_shell":false})");
  std::string env = child_env({"prov", "P", "codex", setup::Provider{"o", "i", std::nullopt, std::nullopt}});
  EXPECT_TRUE(has_line(env, R"(CODEX_CONFIG={"shell_environment_policy.set.PATH":"/x","allow_login_shell":false})")) << env;
  EXPECT_FALSE(has_name(env, "MODEL_PROVIDER"));
  for (const char* bad : {"[1]", "{\"a\":"}) {
    ScopedEnv broken("CODEX_CONFIG", bad);
    EXPECT_EQ(inherited_codex_shell_config().error().message, "The inherited Codex shell configuration is invalid");
  }
}

TEST_F(ConnectionEnvironment, AProviderConnectionGetsItsCredentialsAndForCodexItsProvider) {
  const fs::path folder = home_.path() / "agent-connections" / "prov";
  Connection claude{"prov", "Bedrock", "claude",
                    setup::Provider{"o", "i", std::string("https://gw.example/v1"), std::string("opus")}};
  AgentCredentials key{{"ANTHROPIC_API_KEY", "sk-ant-saved"}};
  std::string env = child_env(claude, nullptr, &key);
  for (const char* line : {"ANTHROPIC_API_KEY=sk-ant-saved", "ANTHROPIC_BASE_URL=https://gw.example/v1", "ANTHROPIC_MODEL=opus"})
    EXPECT_TRUE(has_line(env, line)) << line << "\n" << env;
  EXPECT_TRUE(has_line(env, "CLAUDE_CONFIG_DIR=" + folder.string()));
  EXPECT_FALSE(fs::exists(folder / "config.toml"));

  // Codex with an OpenAI key, no endpoint and no deployment; the inherited shell policy reaches
  // Codex only through its environment.
  ScopedEnv inherited("CODEX_CONFIG", R"({"shell_environment_policy.set.PATH":"/x"})");
  Connection codex{"cx", "Work \"AI\"", "codex", setup::Provider{"o", "i", std::nullopt, std::nullopt}};
  AgentCredentials openai{{"OPENAI_API_KEY", "sk-saved"}};
  env = child_env(codex, nullptr, &openai);
  EXPECT_TRUE(has_line(env, R"(CODEX_CONFIG={"shell_environment_policy.set.PATH":"/x","allow_login_shell":false,)"
                            R"("model_provider":"olva-connection","model_providers":{"olva-connection":{"name":"Work \"AI\"",)"
                            R"("base_url":"https://api.openai.com/v1","wire_api":"responses","requires_openai_auth":false,)"
                            R"("env_key":"OPENAI_API_KEY"}}})"))
      << env;
  EXPECT_TRUE(has_line(env, "MODEL_PROVIDER=olva-connection"));
  EXPECT_TRUE(has_line(env, "OPENAI_API_KEY=sk-saved"));
  std::string toml = *base::read_file(home_.path() / "agent-connections" / "cx" / "config.toml");
  EXPECT_EQ(toml.find("shell_environment_policy"), std::string::npos) << toml;
  EXPECT_NE(toml.find("allow_login_shell = false"), std::string::npos) << toml;
  EXPECT_EQ(toml.find("model ="), std::string::npos) << toml;

  Connection azure{"az", "Azure", "codex",
                   setup::Provider{"o", "i", std::string("https://acme.openai.azure.com/openai"), std::string("gpt-5")}};
  AgentCredentials both{{"AZURE_OPENAI_API_KEY", "az-key"}, {"OPENAI_API_KEY", "sk"}};
  env = child_env(azure, nullptr, &both);
  EXPECT_NE(env.find(R"("env_http_headers":{"api-key":"AZURE_OPENAI_API_KEY"}}},"model":"gpt-5"})"), std::string::npos) << env;
  EXPECT_EQ(env.find("env_key"), std::string::npos);

  struct Refused {
    Connection connection;
    AgentCredentials credentials;
    const char* message;
  } refused[] = {
      {{"az", "Azure", "codex", setup::Provider{"o", "i", std::nullopt, std::nullopt}}, {{"AZURE_OPENAI_API_KEY", "k"}},
       "An Azure Codex connection needs its explicit Azure endpoint"},
      {codex, {{"OTHER_KEY", "k"}}, "A Codex provider integration must supply OPENAI_API_KEY or AZURE_OPENAI_API_KEY"},
      {claude, {{"CODEX_HOME", "/elsewhere"}, {"ANTHROPIC_API_KEY", "k"}},
       "The integration must not override the agent connection's configuration directory"},
      {claude, {}, "This integration does not supply credentials to an agent"},
  };
  for (const auto& r : refused) {
    base::Result<void> applied;
    child_env(r.connection, &applied, &r.credentials);
    ASSERT_FALSE(applied) << r.message;
    EXPECT_EQ(applied.error().message, r.message);
  }
}

TEST_F(ConnectionEnvironment, CommandLineOverridesOnlyForCodexSubscriptions) {
  base::async::Command claude("claude"), provider("codex"), codex("codex");
  add_codex_subscription_overrides(claude, {"a", "", "claude", setup::Subscription{}});
  add_codex_subscription_overrides(provider, {"a", "P", "codex", setup::Provider{"o", "i", std::nullopt, std::nullopt}});
  add_codex_subscription_overrides(codex, {"a", "", "codex", setup::Subscription{}});
  EXPECT_TRUE(claude.argv_tail().empty());
  EXPECT_TRUE(provider.argv_tail().empty());
  EXPECT_EQ(codex.argv_tail(), (std::vector<std::string>{"-c", "model_provider=\"openai\"", "-c", "forced_login_method=\"chatgpt\""}));
  base::async::Command cmd("x");
  EXPECT_EQ(apply_connection_environment(cmd, {std::string(81, 'a'), "", "claude", setup::Subscription{}}).error().message,
            "Invalid agent connection ID");
  EXPECT_EQ(agent_connection_dir("a/b").error().message, "Invalid agent connection ID");
}

}  // namespace
}  // namespace olva::core::agents
