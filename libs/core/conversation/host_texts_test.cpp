/*
 * Checks the host's texts and lookups against literal results, then the transcript positions and
 * catch-up text of native sessions. The second half depends on the `recap` function below, which
 * is passed into each call: a frame it gives no text for does not count towards a position, and
 * the style it was asked for can be read from its output. The texts are compared in full, so a
 * change of wording has to be repeated here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/sha256.h"
#include "core/conversation/host_texts.h"
#include "core/conversation/native_sessions.h"

namespace olva::core::conversation {
namespace {

namespace json = base::json;
using protocol::Frame;

TEST(HostTexts, SlashCommands) {
  // One name is listed without a slash and one with it, to cover both forms of a command.
  const std::vector<protocol::Command> commands{{"compact", "Compact"}, {"/Été", "x"}};
  for (std::string_view yes : {"/compact now please", "   /COMPACT", "/  compact", "/Été"})
    EXPECT_TRUE(is_agent_slash_command(yes, commands)) << yes;
  // "/été" fails against "/Été" because only ASCII letters are matched across case, while
  // "/compactor" shows that a longer word is no match.
  for (std::string_view no : {"/compactor", "compact", "/", "  ", "/été"})
    EXPECT_FALSE(is_agent_slash_command(no, commands)) << no;
  EXPECT_FALSE(is_agent_slash_command("/compact", {}));
}

TEST(HostTexts, FolderOptionAndLookups) {
  // The whole record is compared as JSON, which also pins the key order and the nulls of unset
  // fields. `current` keeps the final backslash that the label "app" loses.
  EXPECT_EQ(json::write(folder_session_option("C:\\src\\app\\")),
            R"({"id":"olva:folder","name":"Folder","description":null,"kind":"folder","current":"C:\\src\\app\\","pending":null,"choices":[],"label":"app","opens":"open_folder"})");
  EXPECT_EQ(folder_session_option("/").label, "/");
  EXPECT_EQ(folder_session_option("").label, "/");
  EXPECT_EQ(folder_session_option("/home/ann/proj/").label, "proj");
  std::vector<protocol::SessionOption> options(3);
  // Two options share a kind with different values, so a lookup returning the last match would
  // fail.
  options[0].kind = options[2].kind = protocol::SessionOptionKind::model;
  options[0].current = "first";
  options[1].kind = protocol::SessionOptionKind::mode;
  options[1].current = "m";
  options[2].current = "second";
  EXPECT_EQ(option_value_of_kind(options, protocol::SessionOptionKind::model), "first");
  EXPECT_EQ(option_value_of_kind(options, protocol::SessionOptionKind::agent), std::nullopt);
  const auto pairs = option_value_pairs(options, std::pair{protocol::SessionOptionKind::agent, std::string("a")});
  // Three options and the extra pair, which has to come last.
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[3].second, "a");
}

TEST(HostTexts, MachinesCardsAndJobs) {
  EXPECT_EQ(machine_label(std::nullopt), "this machine");
  // An empty inner optional still fills the outer one: there is a target, but it has no label.
  EXPECT_EQ(machine_label(std::optional<std::string>()), "this machine");
  EXPECT_EQ(machine_label(std::optional<std::string>("")), "");
  EXPECT_EQ(machine_label(std::optional<std::string>("box")), "box");
  EXPECT_EQ(api_key_choice_label("codex"), "Use API key");
  for (auto no : {std::optional<std::string>("Claude"), std::optional<std::string>("claude-code"), std::optional<std::string>()})
    EXPECT_EQ(api_key_choice_label(no), std::nullopt);
  // The last field is `paste`; only with it set does a browser step ask for a code.
  EXPECT_TRUE(step_requested_fields(protocol::offer_step::Browser{"u", std::nullopt, false}).empty());
  EXPECT_EQ(step_requested_fields(protocol::offer_step::Browser{"u", std::nullopt, true}), (std::vector<std::string>{"Code"}));
  EXPECT_EQ(step_requested_fields(key_step("Token", "p")), (std::vector<std::string>{"Token"}));
  EXPECT_EQ(step_requested_fields(protocol::offer_step::Review{{"l"}, {"a", "b"}}), (std::vector<std::string>{"a", "b"}));
  // The local program wins although an account was to be picked.
  EXPECT_EQ(integration_run_hint("gh", std::string("claude"), {}, true), "Run `claude` on this machine to use it.");
  EXPECT_EQ(integration_run_hint("gh", std::nullopt, {"A", "B", "C"}, false),
            "`olva integrations run gh -- COMMAND` runs COMMAND with A and B and C set.");
  // "gh" is not one of the programs started directly, so a local program is given and the general
  // command is still shown.
  EXPECT_EQ(integration_run_hint("gh", std::string("gh"), {}, true),
            "`olva integrations run gh --account ACCOUNT -- COMMAND` runs COMMAND as that account with its credentials in the environment.");
  const std::vector<std::pair<std::string, std::string>> choices{{"off", "Off"}, {"rw", "Read and write"}};
  EXPECT_EQ(chosen_permission_line({{"repo", "rw"}}, "repo", "Repositories", choices), "Repositories: Read and write");
  EXPECT_EQ(chosen_permission_line({{"repo", "off"}}, "repo", "Repositories", choices), std::nullopt);
  // "x" is chosen but not among the choices, so there is no label to show.
  EXPECT_EQ(chosen_permission_line({{"repo", "x"}}, "repo", "Repositories", choices), std::nullopt);
  EXPECT_EQ(chosen_permission_line({}, "repo", "Repositories", choices), std::nullopt);
  // The second field is the tool call's id. Only "t2" has one, so "t1" and "t3" remain in their
  // order.
  const std::vector<protocol::BackgroundJob> jobs{{"t1", "", "a", 0, true, {}}, {"t2", "call", "b", 0, true, {}}, {"t3", "", "c", 0, false, {}}};
  const auto mine = jobs_without_tool_call(jobs);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].terminal_id, "t1");
  EXPECT_EQ(mine[1].terminal_id, "t3");
}

// A recap that names each frame's kind, standing in for the agent layer's.
std::optional<std::string> recap(std::span<const Frame> frames, RecapStyle style) {
  // Command frames add nothing, and a span that yields no text gives an empty optional instead of
  // an empty string. The suffix records the requested style, so the tests can see which one a
  // caller used.
  std::string out;
  for (const auto& f : frames)
    if (!std::holds_alternative<protocol::frame::Commands>(f)) out += json::write(f) + (style == RecapStyle::own ? "/own " : "/other ");
  return out.empty() ? std::nullopt : std::optional(out);
}

TEST(NativeSessions, PositionsAndCatchUp) {
  const Frame user = protocol::frame::User{"hi", {}, {}, std::nullopt};
  const Frame cmds = protocol::frame::Commands{};
  const Frame agent = protocol::frame::Agent{"yo", ""};
  const std::vector<Frame> t{user, cmds, agent, cmds};
  // A position at zero frames carries the digest of the empty text, not an empty digest.
  const auto empty = base::sha256("");
  TranscriptPosition none{0, {empty.begin(), empty.end()}};
  EXPECT_EQ(position_matches(none, t, recap), (std::pair<bool, std::size_t>{true, 0}));
  // The first three frames hold only two with a recap, so the position counts 2.
  const auto two = transcript_position(std::span(t).first(3), recap);
  EXPECT_EQ(two.frames, 2u);
  // The second value is an index into the whole transcript: two counted frames are used up after
  // user, cmds and agent, hence 3.
  EXPECT_EQ(position_matches(two, t, recap), (std::pair<bool, std::size_t>{true, 3}));
  // Five counted frames are asked for and only two exist, so the search runs to the end of all 4
  // frames and fails.
  EXPECT_EQ(position_matches(TranscriptPosition{5, two.digest}, t, recap), (std::pair<bool, std::size_t>{false, 4}));
  // The number of counted frames is unchanged; only the digest can reveal the different first
  // message.
  const std::vector<Frame> edited{protocol::frame::User{"other", {}, {}, std::nullopt}, cmds, agent};
  EXPECT_FALSE(position_matches(two, edited, recap).first);
  EXPECT_EQ(transcript_position(std::vector<Frame>{cmds}, recap), none);

  NativeSession s;
  // The session has seen just the user's frame. Of the remaining three only the agent's yields
  // text, and it is asked for in the `other` style.
  s.position = transcript_position(std::span(t).first(1), recap);
  EXPECT_EQ(catch_up_text(s, t, recap), json::write(agent) + "/other ");
  s.pending = "P";
  // Pending text comes first, with a blank line before the recap.
  EXPECT_EQ(catch_up_text(s, t, recap), "P\n\n" + json::write(agent) + "/other ");
  // With the position at the end nothing is new, so pending text stands alone, without separators.
  s.position = transcript_position(t, recap);
  EXPECT_EQ(catch_up_text(s, t, recap), "P");
  s.pending.reset();
  EXPECT_EQ(catch_up_text(s, t, recap), std::nullopt);
  s.pending = "P";
  EXPECT_EQ(catch_up_text(s, edited, recap), std::nullopt);  // no match: not even the pending text
}

}  // namespace
}  // namespace olva::core::conversation
