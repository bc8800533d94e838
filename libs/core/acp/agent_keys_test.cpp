#include "core/acp/agent_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/async/mpsc.h"
#include "base/testing/local_sshd.h"
#include "core/acp/agent_sign_in.h"
#include "core/agents/agent_tools_test_support.h"
#include "core/agents/connections.h"
#include "core/agents/machine_query.h"

namespace olva::core::acp {
namespace {

namespace async = base::async;
namespace fs = std::filesystem;
using agents::testing::write_text;
using base::testing::read_whole_file;

TEST(ApiKeyForm, PrintableAsciiWithoutSpacesUpTo4096Bytes) {
  const std::pair<std::string, bool> cases[] = {{"sk-1", true},         {"\n sk-1 \r\n", true},  {std::string(4096, 'k'), true},
                                                {std::string(4097, 'k'), false}, {"a b", false}, {"a\tb", false},
                                                {"caf\xc3\xa9", false},  {"", false},            {"   ", false}};
  for (const auto& [key, ok] : cases) {
    auto got = validate_api_key(key);
    EXPECT_EQ(got.has_value(), ok) << key;
    if (!got) EXPECT_EQ(got.error().message, "Enter a valid API key without spaces or line breaks");
  }
  EXPECT_EQ(*validate_api_key(" sk-1\n"), "sk-1");
}

TEST(ClaudeKeyHelper, PlansForSignInAndSignOut) {
  const std::string ours = R"("cat \"$HOME/.olva/agent-keys/claude\"")";
  struct Case {
    std::string text;
    bool sign_in;
    std::optional<std::string> want;  // none: no change
    std::string error = {};
  };
  const Case cases[] = {
      {"", true, "{\n  \"apiKeyHelper\": " + ours + "\n}"},
      {R"({"model":"opus"})", true, "{\n  \"model\": \"opus\",\n  \"apiKeyHelper\": " + ours + "\n}"},
      {R"({"apiKeyHelper":1,"x":2})", true, "{\n  \"apiKeyHelper\": " + ours + ",\n  \"x\": 2\n}"},
      {R"({"apiKeyHelper":)" + ours + "}", true, std::nullopt},
      {R"({"apiKeyHelper":"pass show claude"})", true, std::nullopt,
       "Claude already takes its API key from a helper in its settings file. Remove that helper to use a key saved here."},
      {"[]", true, std::nullopt, "Claude's settings file is not valid JSON, so no API key was saved"},
      {"{broken", true, std::nullopt, "Claude's settings file is not valid JSON, so no API key was saved"},
      {"{broken", false, std::nullopt},
      {R"({"a":1,"apiKeyHelper":)" + ours + R"(,"b":2,"c":3})", false, "{\n  \"a\": 1,\n  \"c\": 3,\n  \"b\": 2\n}"},
      {R"({"apiKeyHelper":"pass show claude"})", false, std::nullopt},
      {R"({"apiKeyHelper":7})", false, std::nullopt},
      {R"({"model":"opus"})", false, std::nullopt}};
  for (const auto& c : cases) {
    auto plan = plan_claude_key_helper(c.text, c.sign_in);
    if (!c.error.empty()) {
      EXPECT_EQ(plan ? std::string("planned") : plan.error().message, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(plan) << c.text << ": " << plan.error().message;
    EXPECT_EQ(*plan, c.want) << c.text;
  }
}

// A `claude` that answers `auth status` from status.json, else from the key its settings' helper
// prints; `auth logout` leaves status.json signed out. Arguments go to calls.log.
constexpr const char* kClaude = R"PY(#!/usr/bin/env python3
import json, os, subprocess, sys
d = os.environ.get("CLAUDE_CONFIG_DIR") or os.path.join(os.environ["HOME"], ".claude")
open(os.path.join(os.path.dirname(__file__), "calls.log"), "a").write(" ".join(sys.argv[1:]) + "\n")
status = os.path.join(d, "status.json")
if sys.argv[1:3] == ["auth", "logout"]:
    os.makedirs(d, exist_ok=True)
    open(status, "w").write('{"loggedIn":false}')
    sys.exit(0)
if sys.argv[1:3] == ["auth", "status"]:
    if os.path.exists(status):
        print(open(status).read())
        sys.exit(int(open(status + ".code").read()) if os.path.exists(status + ".code") else 0)
    try:
        helper = json.load(open(os.path.join(d, "settings.json"))).get("apiKeyHelper")
    except Exception:
        helper = None
    key = subprocess.run(["sh", "-c", helper], capture_output=True, text=True).stdout if helper else ""
    print(json.dumps({"loggedIn": bool(key), "authMethod": "api_key"}))
    sys.exit(0)
sys.exit(2)
)PY";

class KeysHere : public ::testing::Test {
 protected:
  KeysHere() { write_program(kClaude); }
  void write_program(const std::string& text) {
    write_text(dir_.path() / "bin" / "claude", text);
    fs::permissions(dir_.path() / "bin" / "claude", fs::perms::owner_all);
  }

  base::Result<void> key_sign_in(std::string agent, std::optional<std::string> typed,
                                 std::vector<agents::SignInProgress>* steps = nullptr) {
    auto [tx, rx] = async::mpsc::unbounded_channel<agents::SignInProgress>();
    auto [atx, arx] = async::mpsc::unbounded_channel<std::string>();
    if (typed) (void)atx.try_send(std::move(*typed));
    { auto gone = std::move(atx); }
    auto done = rt_.block_on(save_agent_api_key(std::move(agent), std::nullopt, std::move(arx), std::move(tx)));
    while (auto e = rx.try_recv())
      if (steps) steps->push_back(std::move(*e));
    return done;
  }
  std::string failure(const base::Result<void>& r) { return r ? std::string("succeeded") : r.error().message; }
  fs::path key_file() const { return dir_.path() / ".olva" / "agent-keys" / "claude"; }
  fs::path settings() const { return dir_.path() / ".claude" / "settings.json"; }
  std::string calls() const { return read_whole_file(dir_.path() / "bin" / "calls.log"); }

  base::testing::TempDir dir_{"olva-keys"};
  agents::testing::FakeToolsHome tools_{dir_.path()};
  async::Runtime rt_{2, 2};
};

TEST_F(KeysHere, ClaudeTakesASavedKeyThroughItsHelperAndLosesItAtSignOut) {
  std::vector<agents::SignInProgress> steps;
  ASSERT_EQ(failure(key_sign_in("claude", " sk-ant-1\n", &steps)), "succeeded");
  EXPECT_EQ(steps, (std::vector<agents::SignInProgress>{agents::progress::ApiKey{}, agents::progress::Checking{}}));
  EXPECT_EQ(read_whole_file(key_file()), "sk-ant-1");
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_whole_file(settings()), "{\n  \"apiKeyHelper\": \"cat \\\"$HOME/.olva/agent-keys/claude\\\"\"\n}");

  // Our helper already set: only the key changes.
  fs::last_write_time(settings(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto before = fs::last_write_time(settings());
  ASSERT_EQ(failure(key_sign_in("claude", "sk-ant-2")), "succeeded");
  EXPECT_EQ(read_whole_file(key_file()), "sk-ant-2");
  EXPECT_EQ(fs::last_write_time(settings()), before);

  write_text(settings(), R"({"model":"opus","apiKeyHelper":"cat \"$HOME/.olva/agent-keys/claude\"","theme":"dark"})");
  ASSERT_EQ(failure(rt_.block_on(sign_out_agent_on_machine("claude", std::nullopt, std::nullopt))), "succeeded");
  EXPECT_FALSE(fs::exists(key_file()));
  EXPECT_EQ(read_whole_file(settings()), "{\n  \"model\": \"opus\",\n  \"theme\": \"dark\"\n}");
  EXPECT_NE(calls().find("auth logout\nauth status"), std::string::npos) << calls();
}

TEST_F(KeysHere, KeyEntryRefusals) {
  EXPECT_EQ(failure(key_sign_in("gemini", "k")), "Olva cannot save an API key for gemini");
  EXPECT_EQ(failure(key_sign_in("claude", std::nullopt)), "Sign-in cancelled");
  EXPECT_EQ(failure(key_sign_in("claude", "two words")), "Enter a valid API key without spaces or line breaks");
  write_text(settings(), R"({"apiKeyHelper":"pass show claude"})");
  EXPECT_EQ(failure(key_sign_in("claude", "sk")),
            "Claude already takes its API key from a helper in its settings file. Remove that helper to use a key saved here.");
  EXPECT_FALSE(fs::exists(key_file())) << "refused before any key is saved";
  fs::remove(settings());
  write_text(dir_.path() / ".claude" / "status.json", R"({"loggedIn":true})");
  write_text(dir_.path() / ".claude" / "status.json.code", "1");
  EXPECT_EQ(failure(key_sign_in("claude", "sk")), "Claude saved the API key but does not report it as its sign-in");
  EXPECT_EQ(read_whole_file(key_file()), "sk") << "a saved key stays";
}

TEST_F(KeysHere, SignOutOfClaudeAndCodexAndOfOthers) {
  // Through a saved connection only the tool's own logout runs, in the connection's folder.
  write_text(key_file(), "sk");
  ASSERT_TRUE(agents::save_agent_connection({"work", "Work", "claude", agents::setup::Subscription{}}));
  ASSERT_EQ(failure(rt_.block_on(sign_out_agent_on_machine("claude", std::string("work"), std::nullopt))), "succeeded");
  EXPECT_TRUE(fs::exists(key_file()));
  EXPECT_TRUE(fs::exists(dir_.path() / "home" / "agent-connections" / "work" / "status.json"));

  // A login the environment supplies stays: the sign-out says so.
  write_text(dir_.path() / ".claude" / "status.json", R"({"loggedIn":true})");
  std::string keeps = std::string(kClaude);
  keeps.replace(keeps.find("open(status, \"w\")"), 17, "open(os.devnull, \"w\")");
  write_program(keeps);
  EXPECT_EQ(failure(rt_.block_on(sign_out_agent_on_machine("claude", std::nullopt, std::nullopt))),
            "Claude still reports an active or unknown login. Check credentials supplied by the machine's environment.");
  EXPECT_FALSE(fs::exists(key_file()));

  write_text(dir_.path() / ".codex" / "account.json", R"({"type":"chatgpt","email":"c@x"})");
  ASSERT_EQ(failure(rt_.block_on(sign_out_agent_on_machine("codex", std::nullopt, std::nullopt))), "succeeded");
  EXPECT_FALSE(fs::exists(dir_.path() / ".codex" / "account.json"));
  write_text(dir_.path() / ".codex" / "account.json", R"({"type":"chatgpt"})");
  write_text(dir_.path() / ".codex" / "logout-keeps", "");
  EXPECT_EQ(failure(rt_.block_on(sign_out_agent_on_machine("codex", std::nullopt, std::nullopt))),
            "Codex still reports an active login. Check credentials supplied by the machine's environment.");
  EXPECT_EQ(failure(rt_.block_on(sign_out_agent_on_machine("gemini", std::nullopt, std::nullopt))),
            "Olva cannot sign out of gemini automatically");
}

TEST_F(KeysHere, CodexTakesAKeyThroughItsAppServer) {
  ASSERT_EQ(failure(key_sign_in("codex", "sk-openai")), "succeeded");
  EXPECT_EQ(read_whole_file(dir_.path() / ".codex" / "account.json"), "{\"type\":\"apiKey\"}\n");
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(KeysHere, TheCachedStatusIsForgottenOnlyAfterASuccess) {
  remember_login_status("codex", std::nullopt, std::nullopt, agents::SignedIn{});
  remember_login_status("claude", std::string("nowhere"), std::nullopt, agents::SignedIn{});
  ASSERT_TRUE(cached_login_status("codex", std::nullopt, std::nullopt));
  ASSERT_EQ(failure(rt_.block_on(sign_out_agent_on_machine("codex", std::nullopt, std::nullopt))), "succeeded");
  EXPECT_FALSE(cached_login_status("codex", std::nullopt, std::nullopt));
  EXPECT_FALSE(rt_.block_on(sign_out_agent_on_machine("claude", std::string("nowhere"), std::nullopt)));
  EXPECT_TRUE(cached_login_status("claude", std::string("nowhere"), std::nullopt));
}

TEST_F(KeysHere, ASavedConnectionMustBeThisAgentsSubscription) {
  ASSERT_TRUE(agents::save_agent_connection({"work", "Work", "claude", agents::setup::Subscription{}}));
  ASSERT_TRUE(agents::save_agent_connection({"az", "Azure", "codex", agents::setup::Provider{"o", "i", std::nullopt, std::nullopt}}));
  auto connect = [&](std::string agent, std::string id) {
    auto [tx, rx] = async::mpsc::unbounded_channel<agents::SignInProgress>();
    auto [atx, arx] = async::mpsc::unbounded_channel<std::string>();
    auto done = rt_.block_on(sign_in_agent_connection(agent, id, std::nullopt, std::move(arx), std::move(tx), false));
    auto first = rx.try_recv();
    EXPECT_TRUE(first && std::holds_alternative<agents::progress::Starting>(*first));
    return failure(done);
  };
  EXPECT_EQ(connect("codex", "work"), "This agent connection is not saved on the selected machine");
  EXPECT_EQ(connect("codex", "az"), "Connect this provider's saved integration before using it");
  EXPECT_EQ(calls().find("app-server"), std::string::npos) << "no tool ran";
}

// The key reaches a machine over ssh on the script's standard input, never its command line.
class KeysOnMachine : public base::testing::LocalSshd {
 protected:
  void SetUp() override {
    LocalSshd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The machine's account has a home of its own: each remote command line starts by moving there.
    fs::create_directories(remote_home());
    write_text(dir_.path() / "bin" / "ssh",
               "#!/bin/sh\nn=$#; i=0\nfor a; do i=$((i+1)); if [ $i -lt $n ]; then set -- \"$@\" \"$a\"; "
               "else set -- \"$@\" \"HOME=" + remote_home() + "; export HOME; $a\"; fi; done\nshift $n\n"
               "echo \"$@\" >> " + dir_.file("ssh-lines") + "\nexec /usr/bin/ssh -F " + dir_.file("ssh_config") + " \"$@\"\n");
    fs::permissions(dir_.path() / "bin" / "ssh", fs::perms::owner_all);
    agents::remember_remote_runtime("olva-test", "/nowhere/olva");
  }
  void TearDown() override {
    agents::forget_remote_runtimes();
    LocalSshd::TearDown();
  }
  std::string remote_home() const { return (dir_.path() / "remote-home").string(); }
  async::Runtime rt_{2, 2};
};

TEST_F(KeysOnMachine, TheKeyScriptWritesAPrivateFileAndTheSettingsFollow) {
  const std::string key(51, 'k');
  auto saved = rt_.block_on(save_agent_api_key("claude", key, std::string("olva-test")));
  ASSERT_TRUE(saved) << saved.error().message;
  fs::path file = fs::path(remote_home()) / ".olva" / "agent-keys" / "claude";
  EXPECT_EQ(read_whole_file(file), key);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string lines = read_whole_file(dir_.file("ssh-lines"));
  EXPECT_NE(lines.find("-eq 51"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(key), std::string::npos) << "the key never goes on a command line";
  EXPECT_EQ(rt_.block_on(save_agent_api_key("pi", "k", std::string("olva-test"))).error().message,
            "This agent manages its API keys in its own provider configuration");

  auto none = rt_.block_on(read_claude_settings(std::string("olva-test")));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(rt_.block_on(write_claude_settings("{\"a\": 1}", std::string("olva-test"))));
  EXPECT_EQ(*rt_.block_on(read_claude_settings(std::string("olva-test"))), "{\"a\": 1}");
  // A settings file that is a link is never written through.
  fs::path settings = fs::path(remote_home()) / ".claude" / "settings.json";
  fs::remove(settings);
  write_text(dir_.path() / "target.json", "{}");
  fs::create_symlink(dir_.path() / "target.json", settings);
  EXPECT_EQ(rt_.block_on(write_claude_settings("{\"b\": 2}", std::string("olva-test"))).error().message,
            "Could not update Claude's settings");
  EXPECT_EQ(read_whole_file(dir_.path() / "target.json"), "{}");
}

}  // namespace
}  // namespace olva::core::acp
