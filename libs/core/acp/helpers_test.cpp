/*
 * Checks the helpers that prepare an agent's start: reading its command line, adding configuration
 * and environment to it, finding its saved key, and wording its failures. Most cases turn a
 * command line into a server description, pass it through one helper and compare the resulting
 * arguments, variables or error text. Several helpers read the process environment and the home
 * folder, so the tests set or clear those variables through scoped guards and use temporary
 * folders, which keeps the developer's own settings out of the results.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/paths.h"
#include "base/testing/temp.h"
#include "core/acp/agent_command.h"
#include "core/acp/agent_process.h"
#include "core/acp/claude_meta.h"
#include "core/acp/launch.h"
#include "core/acp/session_options.h"
#include "core/acp/start_error.h"

namespace olva::core::acp {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using olva::acp::McpServerStdio;

// For command lines that start a local program; std::get throws if the line was read as another
// kind of server.
McpServerStdio stdio_of(const std::string& line) {
  auto read = read_agent_command(line);
  EXPECT_TRUE(read) << read.error().message;
  return std::get<McpServerStdio>(*read);
}

TEST(AgentCommandLine, ReadsVariablesProgramAndArgumentsByShellRules) {
  auto s = stdio_of("  FOO=1 BAR=2 my-agent --x 'a b' \"c\\\"d\" e\\ f ");
  EXPECT_EQ(s.command, "my-agent");
  EXPECT_EQ(s.name, "my-agent");
  EXPECT_EQ(s.args, (std::vector<std::string>{"--x", "a b", "c\"d", "e f"}));
  ASSERT_EQ(s.env.size(), 2u);
  EXPECT_EQ(s.env[0].name, "FOO");
  EXPECT_EQ(s.env[1].value, "2");
  // The command keeps its full path; the name is just the last part of it.
  EXPECT_EQ(stdio_of("/usr/bin/codex-acp").name, "codex-acp");
  EXPECT_EQ(stdio_of("1X=2 run").command, "1X=2");  // not a variable name
  auto json_form = read_agent_command(R"({"name":"a","command":"/bin/agent","args":["-v"],"env":[]})");
  ASSERT_TRUE(json_form);
  EXPECT_EQ(std::get<McpServerStdio>(*json_form).args, (std::vector<std::string>{"-v"}));
  // An opening brace commits the reader to JSON, so a broken object is reported and not run as a
  // program called "{nope".
  EXPECT_TRUE(read_agent_command("{nope").error().message.starts_with("Failed to parse JSON: "));
}

TEST(AgentCommandLine, RemoteCommandGetsThePaneIdOnlyForSshWithItsSeparator) {
  auto remote = [](const std::string& line, std::optional<std::string> pane) {
    olva::acp::McpServer s = stdio_of(line);
    set_remote_pane_id(s, pane);
    return std::get<McpServerStdio>(s).args;
  };
  // The exports go in front of the last argument, which the remote shell will parse, so the id is
  // quoted for that shell. The quote in it's-1 closes the string, adds an escaped quote and opens
  // it again: 'it'\''s-1'.
  EXPECT_EQ(remote("ssh -o BatchMode=yes -- host 'my-agent --x'", "it's-1").back(),
            "export OLVA_RELAY_CLIENT=1 OLVA_PANE_ID='it'\\''s-1'; my-agent --x");
  EXPECT_EQ(remote("ssh -o BatchMode=yes -- host 'my-agent --x'", std::nullopt).back(),
            "export OLVA_RELAY_CLIENT=1; my-agent --x");
  // Without the "--" separator the command is left as it was.
  EXPECT_EQ(remote("ssh host my-agent", "p").back(), "my-agent");
  // A full path to ssh is also left alone, even with the separator present.
  EXPECT_EQ(remote("/usr/bin/ssh -- host my-agent", "p").back(), "my-agent");
}

TEST(AgentCommandLine, ClaudeAdapterIsNamedCaseSensitively) {
  EXPECT_TRUE(is_claude_adapter_command("claude-agent-acp"));
  EXPECT_TRUE(is_claude_adapter_command("olva agents exec --adapter claude"));
  EXPECT_FALSE(is_claude_adapter_command("Claude-Agent-ACP"));
  EXPECT_FALSE(is_claude_adapter_command("x --adapter Claude"));
}

TEST(AgentStartErrors, ClassifyAndDescribeTheAgentsAnswer) {
  using olva::acp::RpcError;
  auto data = [](const char* text) { return json::parse(text).value(); };
  struct Case {
    RpcError error;
    std::string text;
  };
  // Two answers count as "not signed in": code -32000 by itself, and -32603 with exactly
  // "authentication_failed" as its errorKind. Otherwise the words come from the data: trimmed
  // details, then the inner data text when details is blank, then the message when neither is
  // text. Data that is itself a string is used even when blank, which leaves nothing after "said:
  // ".
  const std::vector<Case> cases = {
      {{-32000, "Authentication required", std::nullopt}, "my \"agent\" is not signed in: Authentication required"},
      {{-32603, "Internal error", data(R"({"errorKind":"authentication_failed"})")}, "my \"agent\" is not signed in: Internal error"},
      {{-32603, "Internal error", data(R"({"errorKind":"Authentication_failed"})")},
       "the agent failed to start or handshake: \"my \\\"agent\\\"\" said: Internal error"},
      {{-32602, "Bad", data(R"({"errorKind":"authentication_failed"})")},
       "the agent failed to start or handshake: \"my \\\"agent\\\"\" said: Bad"},
      {{-32603, "Internal error", data(R"({"details":"  broke\n"})")},
       "the agent failed to start or handshake: \"my \\\"agent\\\"\" said: broke"},
      {{-32603, "Internal error", data(R"({"details":" ","data":"inner"})")},
       "the agent failed to start or handshake: \"my \\\"agent\\\"\" said: inner"},
      {{-32603, "Internal error", data(R"({"details":3})")},
       "the agent failed to start or handshake: \"my \\\"agent\\\"\" said: Internal error"},
      {{-32603, "Internal error", data(R"("   ")")}, "the agent failed to start or handshake: \"my \\\"agent\\\"\" said: "},
      {{-1, "Odd", data("[1]")}, "the agent failed to start or handshake: \"my \\\"agent\\\"\" said: Odd"},
  };
  // The agent's name contains quotes to show the two styles: the sign-in text puts it in as it is,
  // the other text quotes and escapes it.
  for (const auto& c : cases) EXPECT_EQ(agent_launch_failure("my \"agent\"", c.error, {}).to_string(), c.text);
  EXPECT_EQ(AgentStartError::closed().to_string(), "the agent connection is gone");
  EXPECT_EQ((AgentStartError{AgentStartError::Refused{"no"}}).to_string(), "no");
  // Tab has a short escape; the control byte and the invisible U+200B, three bytes in UTF-8, are
  // written as code points.
  EXPECT_EQ(debug_quoted("a\tb\x01\xE2\x80\x8B"), "\"a\\tb\\u{1}\\u{200b}\"");
}

TEST(AgentStderr, TailKeepsTheLastBytesOnACharacterBoundary) {
  std::string tail;
  append_to_tail(tail, std::string(20000, 'x'));
  EXPECT_EQ(tail.size(), kStderrTailBytes);
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "\xC3\xA9";  // two bytes each
  std::string t2 = "a";
  // The text is 10002 bytes: "a", "b" and 5000 two-byte characters. The tail must start on a lead
  // byte (0xC3), never on the second byte 0xA9, so it may end up shorter than the limit, hence the
  // "at most" check.
  append_to_tail(t2, "b" + wide);
  EXPECT_LE(t2.size(), kStderrTailBytes);
  EXPECT_EQ(static_cast<unsigned char>(t2[0]), 0xC3);
}

TEST(ClaudeSettings, ChromeOnlyWhenTheConfigurationSaysTrue) {
  // Chrome is switched on by the presence of its key, with null as the value.
  EXPECT_EQ(json::write(build_claude_session_meta(true)),
            R"({"claudeCode":{"options":{"extraArgs":{"thinking-display":"summarized","chrome":null}},)"
            R"("emitRawSDKMessages":[{"type":"system","subtype":"session_state_changed"}]}})");
  base::testing::TempDir dir;
  base::testing::TempDir home;
  base::testing::ScopedEnv h("HOME", home.path().string());
  std::ofstream(home.file(".claude.json")) << R"({"claudeInChromeDefaultEnabled": true})";
  {
    base::testing::ScopedEnv c("CLAUDE_CONFIG_DIR", "");
    EXPECT_TRUE(read_claude_chrome_default());  // empty means unset: the home folder's file
  }
  base::testing::ScopedEnv c("CLAUDE_CONFIG_DIR", dir.path().string());
  EXPECT_FALSE(read_claude_chrome_default());  // the variable's folder has none; home is not read
  // The setting must be the JSON value true inside an object. The text "true", an array, and a
  // file starting with a byte order mark each read as false, with no error.
  for (const char* text : {R"({"claudeInChromeDefaultEnabled": "true"})", R"([true])", "\xEF\xBB\xBF{\"claudeInChromeDefaultEnabled\": true}"}) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line reads it.
    std::ofstream(dir.file(".claude.json")) << text;
    EXPECT_FALSE(read_claude_chrome_default()) << text;
  }
  std::ofstream(dir.file(".claude.json")) << R"({"claudeInChromeDefaultEnabled": true})";
  EXPECT_TRUE(read_claude_chrome_default());
}

TEST(CodexConfiguration, AddsTheLoginShellRuleOnlyForCodexAgents) {
  // Cleared because a command that gives no CODEX_CONFIG falls back to this process's own.
  base::testing::ScopedEnv own("CODEX_CONFIG", std::nullopt);
  base::testing::ScopedEnv pane("OLVA_PANE_ID", "p1");
  // Gives the error text, the resulting CODEX_CONFIG, or nothing when the agent was not taken for
  // Codex and got no variable.
  auto config = [](const std::string& line) -> std::optional<std::string> {
    auto s = apply_codex_config(read_agent_command(line).value());
    if (!s) return s.error().to_string();
    return env_value(*s, "CODEX_CONFIG");
  };
  EXPECT_EQ(config("/opt/codex-acp"), R"({"allow_login_shell":false,"shell_environment_policy.set.OLVA_PANE_ID":"p1"})");
  // A given rule is overruled in its place; other members keep their order.
  EXPECT_EQ(config(R"(CODEX_CONFIG='{"allow_login_shell":true,"m":1}' npx @agentclientprotocol/codex-acp@1)"),
            R"({"allow_login_shell":false,"m":1,"shell_environment_policy.set.OLVA_PANE_ID":"p1"})");
  // A JSON null counts as an empty configuration, whereas the array further down is refused.
  EXPECT_EQ(config(R"(CODEX_CONFIG=null codex-acp)"),
            R"({"allow_login_shell":false,"shell_environment_policy.set.OLVA_PANE_ID":"p1"})");
  EXPECT_EQ(config("other-agent"), std::nullopt);
  // The program name must match exactly, so the ".exe" form is not recognised.
  EXPECT_EQ(config("codex-acp.exe"), std::nullopt);
  EXPECT_EQ(config("olva agents exec --connection c1 --adapter codex"),
            R"({"allow_login_shell":false,"shell_environment_policy.set.OLVA_PANE_ID":"p1"})");
  // The adapter choice must end the line; one more word after it and the rule is not added.
  EXPECT_EQ(config("olva agents exec --connection c1 --adapter codex x"), std::nullopt);
  // A version after "@" is accepted in the package name, as in the npx case above, but a longer
  // name is another package.
  EXPECT_EQ(config("npx @agentclientprotocol/codex-acp-extra"), std::nullopt);
  EXPECT_TRUE(config("CODEX_CONFIG=[1] codex-acp")->starts_with(
      "the agent failed to start or handshake: CODEX_CONFIG must be a JSON object: "));
  // The last of two given entries is read; one entry is left, at the end.
  olva::acp::McpServer two = stdio_of(R"(CODEX_CONFIG='{"a":1}' X=1 CODEX_CONFIG='{"b":2}' codex-acp)");
  auto applied = apply_codex_config(two).value();
  auto& env = std::get<McpServerStdio>(applied).env;
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].name, "X");
  // The given member stays first and the added ones follow it. Nothing of the earlier {"a":1} is
  // merged in.
  EXPECT_EQ(env[1].value, R"({"b":2,"allow_login_shell":false,"shell_environment_policy.set.OLVA_PANE_ID":"p1"})");
}

TEST(CodexConfiguration, ReadsThisProcessesConfigurationWhenTheCommandGivesNone) {
  base::testing::ScopedEnv pane("OLVA_PANE_ID", std::nullopt);
  // A session variable found in this process is passed on as its own shell environment setting, in
  // the same way as the pane id.
  base::testing::ScopedEnv session("WX_SESSION", "s1");
  base::testing::ScopedEnv terminal("WX_TERMINAL_ID", "");
  base::testing::ScopedEnv own("CODEX_CONFIG", R"({"x":"y"})");
  auto s = apply_codex_config(read_agent_command("codex-acp").value()).value();
  // The process's configuration is extended, not replaced: "x" is kept and the result is written
  // into the command's variables.
  EXPECT_EQ(env_value(s, "CODEX_CONFIG"), R"({"x":"y","allow_login_shell":false,"shell_environment_policy.set.WX_SESSION":"s1"})");
}

TEST(AgentPath, TheConsoleProgramsFolderThenTheGivenOnes) {
  // The folder holding the program goes first, so its neighbours are found before programs of the
  // same name elsewhere.
  EXPECT_EQ(agent_path_value(fs::path("/opt/olva/bin/olva"), {"/usr/bin", "/bin"}), "/opt/olva/bin:/usr/bin:/bin");
  EXPECT_EQ(agent_path_value(fs::path("/opt/olva/bin/olva"), {}), "/opt/olva/bin");
  EXPECT_EQ(agent_path_value(std::nullopt, {"/usr/bin"}), "/usr/bin");
  // Nothing to list gives no value at all, not an empty PATH.
  EXPECT_EQ(agent_path_value(std::nullopt, {}), std::nullopt);
  // A colon separates PATH entries, so a folder containing one cannot be written; the whole value
  // is given up, including the usable /usr/bin.
  EXPECT_EQ(agent_path_value(std::nullopt, {"/usr/bin", "/odd:dir"}), std::nullopt);
  // A byte that is not valid UTF-8 is replaced by U+FFFD, and the entry stays in the list.
  EXPECT_EQ(agent_path_value(std::nullopt, {"/a\xff"}), "/a\ufffd");
}

TEST(BackgroundServices, AreOffOnlyForTheExactWord) {
  // Another case or a trailing space does not switch the services off, so a mistyped value leaves
  // them running.
  for (auto [value, off] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false}, {"off", true}, {"Off", false}, {"off ", false}, {"", false}}) {
    base::testing::ScopedEnv services("OLVA_SERVICES", value);
    EXPECT_EQ(base::services_disabled(), off) << value.value_or("(unset)");
  }
}

TEST(SavedAgentKey, ReadsTheWholeFileOnlyForGeminiReadingAgents) {
  base::testing::TempDir home;
  base::testing::ScopedEnv h("HOME", home.path().string());
  // Both variables are cleared so that a key in the developer's environment cannot take the place
  // of the saved file.
  base::testing::ScopedEnv gemini("GEMINI_API_KEY", std::nullopt);
  base::testing::ScopedEnv google("GOOGLE_API_KEY", std::nullopt);
  // Keeps three outcomes apart: an error, no saved key ("none"), and the key's text.
  auto key = [](const char* program) -> std::string {
    auto k = saved_agent_api_key(program);
    if (!k) return "error: " + k.error().message;
    return k->value_or("none");
  };
  EXPECT_EQ(key("/usr/bin/gemini"), "none");  // no file yet: the start goes on
  fs::create_directories(home.path() / ".olva" / "agent-keys");
  std::ofstream(home.path() / ".olva" / "agent-keys" / "gemini") << "k-1\n";
  // These bytes are not valid UTF-8, so this agent's key file exists but cannot be used as text.
  std::ofstream(home.path() / ".olva" / "agent-keys" / "antigravity-cli") << "\xff\xfe";
  // The trailing newline is kept: the file's text is returned untrimmed.
  EXPECT_EQ(key("/usr/bin/gemini"), "k-1\n");
  // A ".cmd" or ".exe" ending is ignored when the program is matched, but "gemini-cli" is a
  // different name and has no key read.
  EXPECT_EQ(key("gemini.cmd"), "k-1\n");
  EXPECT_EQ(key("gemini-cli"), "none");
  EXPECT_EQ(key("/opt/x/agy_acp_server.exe"), "error: Could not read this agent's saved API key");
  fs::remove(home.path() / ".olva" / "agent-keys" / "antigravity-cli");
  // A folder in the file's place is a failed read, unlike a missing file, so it gives an error and
  // not "none".
  fs::create_directory(home.path() / ".olva" / "agent-keys" / "antigravity-cli");
  EXPECT_EQ(key("agy_acp_server"), "error: Could not read this agent's saved API key");
  {
    base::testing::ScopedEnv set_empty("GEMINI_API_KEY", "");
    // The saved file still holds k-1, but with the variable set it is not used.
    EXPECT_EQ(key("gemini"), "none");
  }
  {
    base::testing::ScopedEnv no_home("HOME", std::nullopt);
    // Without a home the key's place is unknown, which is reported and not taken as "no key
    // saved".
    EXPECT_EQ(key("gemini"), "error: Cannot locate this account's home directory");
  }
  // Codex has no key file here, so asking for its path is an error.
  EXPECT_EQ(agent_key_path("codex").error().message, "This agent manages its API keys in its own provider configuration");
}

}  // namespace
}  // namespace olva::core::acp
