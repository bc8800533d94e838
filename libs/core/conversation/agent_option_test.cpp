/*
 * Checks how the agent picker is built up in layers: the base option, the managed agent's entry
 * filled from its catalogue, and agents split by saved account. The cases build options from one
 * shared list of offered agents and look choices up by value, because names and descriptions are
 * what is being tested. The last case covers the small text helpers on their own.
 */
#include "core/conversation/agent_option.h"

#include <gtest/gtest.h>

namespace olva::core::conversation {
namespace {

namespace protocol = pane::protocol;

std::vector<std::string> values(const protocol::SessionOption& o) {
  std::vector<std::string> out;
  for (const auto& c : o.choices) out.push_back(c.value);
  return out;
}

// Returns a reference into `o`, so the option must outlive it. A missing value records a test
// failure and yields an empty static choice, which lets the caller's remaining expectations run.
const protocol::Choice& choice(const protocol::SessionOption& o, const std::string& value) {
  for (const auto& c : o.choices)
    if (c.value == value) return c;
  static protocol::Choice none;
  ADD_FAILURE() << "no choice " << value;
  return none;
}

const std::vector<OfferedAgent> kOffered{{"olva-ai", "Olva AI"}, {"claude", "Claude"}, {"codex", "Codex"}};

TEST(AgentOption, TheManagedAgentsEntryFromItsCatalogue) {
  auto before = add_olva_ai_choices("olva-ai", std::nullopt, kOffered, {});
  EXPECT_EQ(choice(before, "olva-ai").description, "Models served by Olva. Sign in to use your organization's credits.");
  EXPECT_EQ(choice(before, "olva-ai").group, "Olva");
  EXPECT_EQ(choice(before, "claude").group, "Your agents");
  EXPECT_EQ(before.label, "Olva AI");
  // A string in the catalogue is the read's error, and it becomes the entry's description even
  // while another agent is current.
  auto failed = add_olva_ai_choices("claude", std::nullopt, kOffered, {std::string("no credits")});
  EXPECT_EQ(choice(failed, "olva-ai").description, "no credits");
  ManagedCatalogue::Models models{"m2", {{"olva-ai/m1", "m1", {}, std::string("Olva"), {}}, {"olva-ai/m2", "m2", {}, std::string("Olva"), {}}}};
  // The requested m1 wins over the catalogue's default m2; with no model requested, the last check
  // falls back to olva-ai/m2.
  auto read = add_olva_ai_choices("olva-ai", std::string("m1"), kOffered, {models});
  auto v = values(read);
  EXPECT_EQ(std::count(v.begin(), v.end(), "olva-ai"), 0);
  EXPECT_EQ(std::count(v.begin(), v.end(), "olva-ai/m1"), 1);
  EXPECT_EQ(read.current, "olva-ai/m1");
  EXPECT_EQ(read.label, "Olva AI: m1");
  EXPECT_EQ(add_olva_ai_choices("olva-ai", std::nullopt, kOffered, {models}).current, "olva-ai/m2");
}

TEST(AgentOption, SavedAccountsSplitTheirAgentsChoice) {
  auto base = build_agent_option("codex", kOffered);
  EXPECT_EQ(values(add_account_choices(base, std::nullopt, {}, {})), values(base));
  std::vector<agents::Connection> saved{{"work", "Work", "codex", agents::setup::Subscription{}},
                                        {"byok", "", "codex", agents::setup::Provider{"org", "azure", {}, {}}}};
  auto split = add_account_choices(base, std::nullopt, saved, {{"codex", "me@example.com"}});
  EXPECT_EQ(choice(split, "codex").name, "Codex, me@example.com");
  EXPECT_EQ(choice(split, "codex").description, "Its own account on this machine");
  EXPECT_EQ(choice(split, "codex/work").name, "Codex, Work");
  // The byok connection has an empty label, so its choice says "not signed in" where Work shows
  // its label.
  EXPECT_EQ(choice(split, "codex/byok").name, "Codex, not signed in");
  EXPECT_EQ(choice(split, "codex/byok").description, "Uses your provider's billing or your own inference server");
  auto gone = add_account_choices(base, std::string("old"), saved, {});
  EXPECT_EQ(choice(gone, "codex/old").name, "Codex, account no longer here");
  EXPECT_EQ(choice(gone, "codex/old").description, "This account is no longer saved on this machine. Choose another.");
  EXPECT_EQ(gone.current, "codex/old");
}

TEST(AgentOption, SmallHelpers) {
  EXPECT_EQ(agent_ref_text(split_agent_ref("olva-ai/m")), "olva-ai/m");
  EXPECT_EQ(agent_ref_text(split_agent_ref("claude/w")), "claude/w");
  // The key is passed in as the identity's text, yet the label must not contain it.
  EXPECT_EQ(account_identity_label({AccountIdentity::Kind::api_key, std::string("sk-secret")}), "API key");
  EXPECT_EQ(account_identity_label({AccountIdentity::Kind::chatgpt, std::nullopt}), "ChatGPT account");
  EXPECT_EQ(account_identity_label({AccountIdentity::Kind::anthropic, std::string("a@b")}), "a@b");
  EXPECT_EQ(connection_agents({{"1", "", "codex", {}}, {"2", "", "claude", {}}, {"3", "", "codex", {}}}),
            (std::set<std::string>{"claude", "codex"}));
}

}  // namespace
}  // namespace olva::core::conversation
