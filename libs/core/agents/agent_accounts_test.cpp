/*
 * Tests the JSON form of account rows and saved authorizations, the account listing and the Claude
 * settings check. The record tests feed text to the readers and compare what is written back. The
 * listing tests store connections in a temporary data home and steer fake agent tools through
 * small files in each account's folder. The settings tests build project folders on disk and
 * compare the exact finding, so the order of the search shows in which file is named.
 */
#include "core/agents/agent_accounts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/fs.h"
#include "base/testing/temp.h"
#include "core/agents/agent_tools_test_support.h"
#include "core/agents/connections.h"

namespace olva::core::agents {
namespace {

namespace json = base::json;

TEST(AgentAccounts, AccountRowsRoundTripWithNullConnection) {
  // The first row has its keys out of order and no `connection`; the second is given as an array
  // in field order, with an extra key in a standing that has no fields. Both are accepted.
  auto rows = read_account_rows(
      R"([{"standing":{"reason":"no token","state":"unknown"},"name":"me","agent":"claude"},)"
      R"(["codex",null,"work",{"state":"signed_in","extra":1}]])");
  ASSERT_TRUE(rows) << rows.error().message;
  // Writing gives the declared field order with `state` first in the standing, an explicit null
  // for the missing connection, and no trace of the extra key.
  EXPECT_EQ(json::write(*rows),
            R"([{"agent":"claude","connection":null,"name":"me","standing":{"state":"unknown","reason":"no token"}},)"
            R"({"agent":"codex","connection":null,"name":"work","standing":{"state":"signed_in"}}])");
  EXPECT_EQ(json::write(std::vector<Account>{}), "[]");
}

TEST(AgentAccounts, ReadersRefuseWhatTheRecordsDoNotHold) {
  // Each text breaks one rule: unknown or missing field, unknown state, short array, repeated key,
  // or text after the array.
  struct Case {
    const char* text;
    const char* error_start;
  } cases[] = {
      {R"([{"agent":"a","name":"n","standing":{"state":"provider"},"x":1}])", "unknown field `x`, expected one of `agent`, `connection`, `name`, `standing`"},
      {R"([{"agent":"a","name":"n","standing":{"state":"unknown"}}])", "missing field `reason`"},
      {R"([{"agent":"a","name":"n","standing":{"state":"unknown","reason":"r","why":1}}])", "unknown field `why`, expected `reason`"},
      {R"([{"agent":"a","name":"n","standing":{"state":"gone"}}])", "unknown variant `gone`, expected one of `signed_in`, `signed_out`, `provider`, `unknown`"},
      {R"([["a",null,"n"]])", "invalid length 3, expected struct Account with 4 elements"},
      {R"([{"agent":"a","agent":"b","name":"n","standing":{"state":"provider"}}])", "duplicate field `agent`"},
      {R"([{"agent":"a","name":"n","standing":{"state":"provider"}}] {})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_account_rows(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the start is compared, so that the message may go on with more detail.
    EXPECT_TRUE(r.error().message.starts_with(c.error_start)) << c.text << "\n" << r.error().message;
  }
}

// `state` may be any JSON value, null included, but the key itself is required: the text with only
// `command` is among those refused below.
TEST(AgentAccounts, SavedKeepsItsStateAndWritesAbsentFieldsAsNull) {
  // The last value has `z` before `a`, which shows that the keys of a kept object are not sorted.
  for (const char* state : {"null", "7", R"("t")", "[1,{}]", R"({"z":1,"a":[true]})"}) {
    std::string text = R"({"command":[],"state":)";
    text.append(state).append("}");
    auto saved = read_saved(text);
    ASSERT_TRUE(saved) << text << ": " << saved.error().message;
    std::string expected = R"({"command":[],"package":null,"state":)";
    expected.append(state).append(R"(,"expires_at":null})");
    EXPECT_EQ(json::write(*saved), expected);
  }
  auto full = read_saved(
      R"({"expires_at":17,"state":{},"package":{"name":"n","source":"npm"},"command":["a","b"]})");
  ASSERT_TRUE(full) << full.error().message;
  // The expiry and the package's fields come back in declared order, whatever order they were read
  // in.
  EXPECT_EQ(json::write(*full),
            R"({"command":["a","b"],"package":{"source":"npm","name":"n"},"state":{},"expires_at":17})");
  // `expires_at` takes only a whole number that is not negative: -1, 1.5 and "1" are refused. So
  // are a missing state, an unknown package field and trailing text.
  for (const char* bad : {R"({"command":[],"state":1,"expires_at":-1})", R"({"command":[],"state":1,"expires_at":1.5})",
                          R"({"command":[],"state":1,"expires_at":"1"})", R"({"command":[]})",
                          R"({"command":[],"state":1,"package":{"source":"s","name":"n","v":1}})",
                          R"({"command":[],"state":1} x)"})
    EXPECT_FALSE(read_saved(std::string_view(bad))) << bad;
}


namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using testing::write_text;

/// A data home with fake `claude` and `codex` tools on PATH.
class AgentAccountList : public ::testing::Test {
 protected:
  // The folder of one connection, where the tests leave the files that its fake tool answers from.
  fs::path folder(const std::string& id) { return dir_.path() / "home" / "agent-connections" / id; }
  // Runs the listing to its end and turns a failure into text, so that a comparison shows the
  // error message.
  std::string rows(const std::string& agent) {
    auto got = rt_.block_on(read_agent_accounts(agent, std::nullopt));
    if (!got) return "error: " + got.error().message;
    return json::write(*got);
  }

  // Must be declared before `tools_`, which is built from its path and must be gone before the
  // folder is removed.
  TempDir dir_{"olva-accounts"};
  testing::FakeToolsHome tools_{dir_.path()};
  base::async::Runtime rt_{2, 2};
};

TEST_F(AgentAccountList, OwnAccountFirstThenConnectionsInStoredOrderCheckedTogether) {
  // The agent's own account is answered from `.claude` in the temporary folder, not from a
  // connection folder.
  write_text(dir_.path() / ".claude" / "status.json", R"({"loggedIn":true,"email":"me@example.com"})");
  ASSERT_TRUE(save_agent_connection({"b-work", "Work", "claude", setup::Subscription{}}));
  ASSERT_TRUE(save_agent_connection({"a-gone", "Away", "claude", setup::Subscription{}}));
  // The provider connection gets no status file, because its row is made without asking the tool.
  ASSERT_TRUE(save_agent_connection({"prov", "Azure", "claude", setup::Provider{"acme", "azure", {}, {}}}));
  ASSERT_TRUE(save_agent_connection({"cx", "Codex one", "codex", setup::Subscription{}}));
  write_text(folder("b-work") / "status.json", R"({"loggedIn":true,"email":"work@example.com"})");
  // Signed in but without an email: the row is expected as unknown, and it keeps its label.
  write_text(folder("a-gone") / "status.json", R"({"loggedIn":true})");
  // Three checks of two seconds each end in about two seconds together.
  for (const char* id : {"b-work", "a-gone"}) write_text(folder(id) / "delay", "2");
  write_text(dir_.path() / ".claude" / "delay", "2");
  auto started = std::chrono::steady_clock::now();
  // The connections come back as Away, Azure, Work although b-work was saved first, and the Codex
  // connection is left out. The new name of b-work does not move its row.
  EXPECT_EQ(rows("claude"),
            R"([{"agent":"claude","connection":null,"name":"me@example.com","standing":{"state":"signed_in"}},)"
            R"({"agent":"claude","connection":"a-gone","name":"Away","standing":{"state":"unknown","reason":"The agent did not say which account it uses"}},)"
            R"({"agent":"claude","connection":"prov","name":"Azure","standing":{"state":"provider"}},)"
            R"({"agent":"claude","connection":"b-work","name":"work@example.com","standing":{"state":"signed_in"}}])");
  // One after the other, the three delays would take at least six seconds, so the limit of 3.5
  // proves that the checks overlap.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
  // The signed-in connection's label follows the name its vendor reports; the others keep theirs.
  auto saved = saved_agent_connections();
  ASSERT_TRUE(saved);
  std::vector<std::string> labels;
  for (const auto& c : *saved) labels.push_back(c.id + "=" + c.label);
  // Only b-work has a new label. The Codex connection is untouched, since only Claude's accounts
  // were listed.
  EXPECT_EQ(labels, (std::vector<std::string>{"a-gone=Away", "prov=Azure", "cx=Codex one", "b-work=work@example.com"}));
}

TEST_F(AgentAccountList, CodexAccountsComeFromItsAppServer) {
  ASSERT_TRUE(save_agent_connection({"old", "old", "codex", setup::Subscription{}}));
  write_text(folder("old") / "account.json", R"({"type":"chatgpt","email":"new@example.com","planType":"plus"})");
  // The own account has no account file and is signed out with an empty name; the connection takes
  // the reported email instead of its label `old`.
  EXPECT_EQ(rows("codex"),
            R"([{"agent":"codex","connection":null,"name":"","standing":{"state":"signed_out"}},)"
            R"({"agent":"codex","connection":"old","name":"new@example.com","standing":{"state":"signed_in"}}])");
  EXPECT_EQ((*saved_agent_connections())[0].label, "new@example.com");
  // An agent whose tool is not there has no own account to list; with no connections, nothing is written.
  fs::remove(dir_.path() / "bin" / "claude");
  // Without the stored list there are no connections, and without the tool the own account gives
  // no row.
  fs::remove(dir_.path() / "home" / "agent-connections" / "connections.json");
  EXPECT_EQ(rows("claude"), "[]");
  // The listing had nothing to relabel, so it must not have created the file again.
  EXPECT_FALSE(fs::exists(dir_.path() / "home" / "agent-connections" / "connections.json"));
}

/// A saved Claude account and folders whose Claude settings may override it.
class ClaudeAccountSettings : public ::testing::Test {
 protected:
  std::optional<std::string> check(const fs::path& folder) { return check_claude_account_settings(saved_, folder); }
  // Findings name resolved paths, so expected paths must start from the resolved folder too;
  // otherwise the test would fail where the temporary folder lies behind a link.
  fs::path root() const { return fs::canonical(dir_.path()); }

  TempDir dir_{"olva-claude-settings"};
  // Points the connection's own folder into the temporary home, so that settings of the person
  // running the tests are not read.
  ScopedEnv olva_home_{"OLVA_HOME", (dir_.path() / "home").string()};
  // This connection is never stored; the check uses only its agent and id.
  Connection saved_{"work", "Work", "claude", setup::Subscription{}};
};

TEST_F(ClaudeAccountSettings, FindsTheFirstOverridingSettingNearestFirst) {
  const std::string tail = ", which can override the selected account. Remove that account setting or choose Existing "
                           "account to use this folder's configuration.";
  fs::path project = root() / "project";
  // An empty `.git` folder is enough to mark the project's root.
  fs::create_directories(project / ".git");
  fs::path deep = project / "a" / "b";
  fs::create_directories(deep);
  EXPECT_EQ(check(deep), std::nullopt);
  // In the first case a null, the allowed login method, an empty value and a name in lower case
  // all pass. Further down, `false` still counts as a set value, and an array in place of an
  // object is ignored.
  struct Case {
    const char* settings;
    std::optional<std::string> setting;
  } cases[] = {
      {R"({"apiKeyHelper":null,"forceLoginMethod":"claudeai","env":{"ANTHROPIC_API_KEY":"","anthropic_api_key":"x"}})", std::nullopt},
      {R"({"apiKeyHelper":"./key.sh"})", "apiKeyHelper"},
      {R"({"forceLoginGatewayUrl":"https://gw"})", "forceLoginGatewayUrl"},
      {R"({"forceLoginMethod":"console"})", "forceLoginMethod"},
      {R"({"env":{"ANTHROPIC_MODEL":"opus","ANTHROPIC_BASE_URL":"https://proxy"}})", "env.ANTHROPIC_BASE_URL"},
      {R"({"env":{"CLAUDE_CODE_USE_BEDROCK":false}})", "env.CLAUDE_CODE_USE_BEDROCK"},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    // The file lies two folders above the one checked, so each finding also proves the climb to
    // the project's root.
    write_text(project / ".claude" / "settings.local.json", c.settings);
    auto found = check(deep);
    if (!c.setting) EXPECT_EQ(found, std::nullopt) << c.settings;
    else EXPECT_EQ(found, (project / ".claude" / "settings.local.json").string() + " sets " + *c.setting + tail) << c.settings;
  }
  // The nearest folder's file comes first; the connection's own settings come before all.
  write_text(deep / ".claude" / "settings.json", R"({"apiKeyHelper":"x"})");
  EXPECT_EQ(check(deep), (deep / ".claude" / "settings.json").string() + " sets apiKeyHelper" + tail);
  // The trailing comma makes this file invalid. Its error is expected in place of the
  // `apiKeyHelper` finding in `deep`, which proves that the connection's own file is read first.
  write_text(dir_.path() / "home" / "agent-connections" / "work" / "settings.json", "{\"env\":{\"ANTHROPIC_AUTH_TOKEN\":1},}");
  EXPECT_EQ(check(deep), "Fix the invalid settings in " + (dir_.path() / "home" / "agent-connections" / "work" /
                                                            "settings.json").string() + " before using a saved account");
  // The search stops at the project's root; a Codex account is never checked.
  fs::remove(dir_.path() / "home" / "agent-connections" / "work" / "settings.json");
  fs::remove(deep / ".claude" / "settings.json");
  write_text(project / ".claude" / "settings.local.json", "{}");
  // This file would be a finding, but it lies above the folder with `.git`, where the search has
  // ended.
  write_text(root() / ".claude" / "settings.json", R"({"apiKeyHelper":"x"})");
  EXPECT_EQ(check(deep), std::nullopt);
  EXPECT_EQ(check_claude_account_settings({"cx", "", "codex", setup::Subscription{}}, deep), std::nullopt);
  // A folder that cannot be resolved gives a text, not `nullopt`, so the caller does not take it
  // for a pass.
  EXPECT_EQ(check(root() / "missing"),
            "Could not check the account settings for " + (root() / "missing").string() + ": No such file or directory");
}

TEST_F(ClaudeAccountSettings, ASecondaryWorkingTreeAlsoChecksItsMainTree) {
  fs::path main = root() / "main";
  fs::create_directories(main);
  const std::string git = "git -C '" + main.string() + "' ";
  // A working tree needs a commit to check out, hence the empty one. Name and email are given on
  // the command line, so the test does not depend on the machine's git configuration.
  ASSERT_EQ(std::system((git + "init -q && " + git + "-c user.email=t@e -c user.name=t commit -q --allow-empty -m one && " +
                         git + "worktree add -q '" + (root() / "second").string() + "'")
                            .c_str()),
            0);
  ASSERT_TRUE(fs::is_regular_file(root() / "second" / ".git")) << "a secondary tree names its repository in a file";
  // Nothing is found before the main tree has settings, so the finding below can only come from
  // that file.
  EXPECT_EQ(check(root() / "second"), std::nullopt);
  write_text(main / ".claude" / "settings.local.json", R"({"forceLoginMethod":"console"})");
  EXPECT_EQ(check(root() / "second"),
            (main / ".claude" / "settings.local.json").string() +
                " sets forceLoginMethod, which can override the selected account. Remove that account setting or "
                "choose Existing account to use this folder's configuration.");
}

}  // namespace
}  // namespace olva::core::agents
