/*
 * Tests that defaults survive the trip through TOML and that an edit touches nothing else in the
 * settings text. The first tests work on plain strings: reading, encoding and replacing the
 * `agent_defaults` table. The `ConfigFile` tests go through a real file in a temporary folder,
 * where a pick reads the stored profiles, decides whether anything changes and only then writes.
 * The last test checks the command line that carries a pick to another machine.
 */
#include "core/agents/agent_defaults.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.h"
#include "base/testing/temp.h"

namespace olva::core::agents {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// An unknown key is ignored at the top level and beside the two profiles (`other = 3`), but
// refused inside a profile, where `Agent` does not pass for `agent`.
TEST(AgentDefaults, ReadsProfilesAndRefusesWhatTheyDoNotHold) {
  EXPECT_EQ(*read_agent_defaults(""), AgentDefaults{});
  EXPECT_EQ(*read_agent_defaults("[machines]\nwarnings = false\n"), AgentDefaults{});
  auto one = read_agent_defaults("x = 1\n[agent_defaults]\nother = 3\n[agent_defaults.default_model]\nagent = \"claude\"\n");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->default_model, (ModelProfile{"claude", std::nullopt, "", "", ""}));
  auto inline_form = read_agent_defaults("[agent_defaults]\nprivate_model = { agent = \"codex\", model = \"5\", connection = \"w\" }\n");
  ASSERT_TRUE(inline_form);
  EXPECT_EQ(inline_form->private_model, (ModelProfile{"codex", "w", "5", "", ""}));
  // Only the start of each message is compared, so the parser may add detail after it. For text
  // that is not TOML, just the common prefix is fixed.
  struct Case {
    const char* text;
    const char* starts;
  } bad[] = {
      {"[agent_defaults.default_model]\nAgent = \"x\"\n",
       "Invalid agent defaults: unknown field `Agent`, expected one of `agent`, `connection`, `model`, `effort`, `mode`"},
      {"[agent_defaults.default_model]\nmodel = 5\n", "Invalid agent defaults: invalid type: integer `5`, expected a string"},
      {"agent_defaults = 3\n", "Invalid agent defaults: invalid type: integer `3`, expected struct AgentDefaults"},
      {"[agent_defaults]\ndefault_model = \"x\"\n", "Invalid agent defaults: invalid type: string \"x\", expected struct ModelProfile"},
      {"not toml [", "Invalid agent defaults: "},
  };
  for (const auto& c : bad) {
    auto r = read_agent_defaults(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message.starts_with(c.starts)) << r.error().message;
  }
}

TEST(AgentDefaults, EncodingReadsBackAndLeavesAnAbsentConnectionOut) {
  // The second profile mixes both quote kinds, a tab and a backslash, so it reads back equal only
  // if the encoder escapes them. An absent connection gets no line, which is why `model` directly
  // follows `agent` in the first table.
  AgentDefaults d{{"claude", std::nullopt, "opus", "", ""}, {"codex", "it's \"w\"\t", "", "high", "x\\y"}};
  std::string text = encode_agent_defaults(d);
  EXPECT_TRUE(text.starts_with("[agent_defaults.default_model]\nagent = \"claude\"\nmodel = \"opus\"\n")) << text;
  EXPECT_EQ(*read_agent_defaults(text), d);
  // Unset texts other than the connection are still written, as empty strings.
  EXPECT_NE(encode_agent_defaults({}).find("[agent_defaults.private_model]\nagent = \"\"\nmodel = \"\"\neffort = \"\"\nmode = \"\"\n"),
            std::string::npos);
}

TEST(AgentDefaults, AnEditKeepsCommentsAndEveryOtherTable) {
  // The `notes` string holds a line that looks like a table header; an edit that took it for one
  // would end the old table too early and leave fragments behind. The two profile tables are also
  // separated by `[machines]`, so both places must be cut.
  const std::string before =
      "# my settings\n"
      "theme = \"dark\"  # keep this\n"
      "\n"
      "[agent_defaults.default_model]\n"
      "agent = \"gemini\"   # old\n"
      "notes = \"\"\"\n[not.a.header]\n\"\"\"\n"
      "\n"
      "# machines below\n"
      "[machines]\n"
      "warnings = false\n"
      "\n"
      "[agent_defaults.private_model]\n"
      "agent = \"codex\"\n"
      "[agents]\n"
      "mine = \"x --acp\"\n";
  AgentDefaults d{{"claude", std::nullopt, "opus", "", ""}, {}};
  auto after = replace_agent_defaults(before, d);
  ASSERT_TRUE(after) << after.error().message;
  // Both new tables go where the first old one stood. The comment on the old `agent` line goes
  // with its table, while the one above `[machines]` stays.
  EXPECT_EQ(*after,
            "# my settings\n"
            "theme = \"dark\"  # keep this\n"
            "\n" +
                encode_agent_defaults(d) +
                "\n"
                "\n"
                "# machines below\n"
                "[machines]\n"
                "warnings = false\n"
                "\n"
                "[agents]\n"
                "mine = \"x --acp\"\n");
  // The text lacks a final newline, so one is added before the blank line; otherwise the new
  // header would become part of the comment.
  auto appended = replace_agent_defaults("# only a comment", d);
  ASSERT_TRUE(appended);
  EXPECT_EQ(*appended, "# only a comment\n\n" + encode_agent_defaults(d));
  // The dotted form at the top level is removed too, and the tables go to the end. Put in its old
  // place, their headers would swallow `keep = 1`, because a TOML key belongs to the last header
  // above it.
  auto dotted = replace_agent_defaults("agent_defaults.default_model.agent = \"x\"\nkeep = 1\n[t]\na = 1\n", d);
  ASSERT_TRUE(dotted) << dotted.error().message;
  EXPECT_EQ(*dotted, "keep = 1\n[t]\na = 1\n\n" + encode_agent_defaults(d));
  EXPECT_TRUE(replace_agent_defaults("a = [", d).error().message.starts_with("Invalid configuration: "));
}

class ConfigFile : public ::testing::Test {
 protected:
  // Must be declared before `config_`, whose initial value is built from this folder's path. The
  // `olva` subfolder is not created here, so the first save has to make it.
  TempDir dir_{"olva-defaults"};
  fs::path config_ = dir_.path() / "olva" / "config.toml";
  std::string text() { return base::read_file(config_).value_or("<none>"); }
  AgentDefaults stored() { return *read_agent_defaults(text()); }
};

// The steps build on one another: each expects the file as the previous one left it.
TEST_F(ConfigFile, PicksChangeTheNewChatDefaultOnlyWhenTheyShould) {
  ASSERT_TRUE(pick_model_for_new_chats({"claude", std::nullopt, "opus"}, true, config_));
  EXPECT_TRUE(fs::exists(dir_.path() / "olva" / "config.lock"));
  EXPECT_EQ(stored(), (AgentDefaults{{"claude", std::nullopt, "opus", "", ""}, {}}));

  ASSERT_TRUE(save_agent_defaults({{"claude", "work", "opus", "high", "plan"}, {"codex", std::nullopt, "", "", ""}}, true, config_));
  // For the agent that is already the default, the saved connection `work` and mode `plan` stay
  // and the pick's `other` is dropped; the new model clears the effort.
  ASSERT_TRUE(pick_model_for_new_chats({"claude", "other", "sonnet"}, true, config_));
  EXPECT_EQ(stored().default_model, (ModelProfile{"claude", "work", "sonnet", "", "plan"}));
  // A different agent brings its own connection, and the old effort and mode are cleared.
  ASSERT_TRUE(pick_model_for_new_chats({"gemini", "g", "pro"}, true, config_));
  EXPECT_EQ(stored().default_model, (ModelProfile{"gemini", "g", "pro", "", ""}));

  // Neither the same pick again nor a pick of the private choice writes the file.
  auto before = fs::last_write_time(config_);
  std::string before_text = text();
  // With the file read-only, a pick that tried to write would fail, so success here shows that no
  // write was attempted.
  fs::permissions(config_, fs::perms::owner_read);
  EXPECT_TRUE(pick_model_for_new_chats({"gemini", "g", "pro"}, true, config_));
  // The private profile has an empty model, yet this pick still counts as the private choice: the
  // model is not part of that comparison.
  EXPECT_TRUE(pick_model_for_new_chats({"codex", std::nullopt, "anything"}, true, config_));
  EXPECT_EQ(pick_model_for_new_chats({"claude", std::nullopt, "x"}, true, config_).error().message,
            "configuration is read-only");
  EXPECT_EQ(text(), before_text);
  EXPECT_EQ(fs::last_write_time(config_), before);
  fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(pick_model_for_new_chats({"", std::nullopt, "x"}, true, config_).error().message, "Choose an agent and model");
  EXPECT_EQ(pick_model_for_new_chats({"olva-ai", std::nullopt, "gpt"}, false, config_).error().message,
            "Connect your Olva account to use Olva AI on this machine. Your conversation will continue after you "
            "approve access.");
  EXPECT_TRUE(pick_model_for_new_chats({"olva-ai", std::nullopt, "gpt"}, true, config_));
}

TEST_F(ConfigFile, ABrokenFileIsLeftAsItIs) {
  fs::create_directories(config_.parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // pick reads it.
  std::ofstream(config_) << "[machines\n";
  auto r = pick_model_for_new_chats({"claude", std::nullopt, "opus"}, true, config_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Invalid agent defaults: ")) << r.error().message;
  EXPECT_EQ(text(), "[machines\n");
}

// The JSON sits in single quotes, so its apostrophe must close the quotes, appear escaped and open
// them again: `it's` becomes `it'\''s`. Unlike in the TOML, an absent connection is written out,
// as null.
TEST(AgentDefaults, APickTravelsAsOneShellWord) {
  EXPECT_EQ(pick_model_command_line({"claude", std::nullopt, "it's"}),
            "olva agents settings --pick-model '{\"agent\":\"claude\",\"connection\":null,\"model\":\"it'\\''s\"}'");
}

}  // namespace
}  // namespace olva::core::agents
