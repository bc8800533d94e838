/*
 * Checks the resolving of wanted texts to option values, the options made from a model profile and
 * the launch choice made from an agent text. The first and last tests run tables of cases through
 * one function and print the input of a failing case; the middle one inspects the built options
 * field by field.
 */
#include "core/conversation/option_choice.h"

#include <gtest/gtest.h>

namespace olva::core::conversation {
namespace {

namespace protocol = pane::protocol;
using K = protocol::SessionOptionKind;

protocol::SessionOption option(std::string id, K kind, std::string current, std::vector<protocol::Choice> choices) {
  protocol::SessionOption o;
  o.id = std::move(id);
  o.kind = kind;
  o.current = std::move(current);
  o.choices = std::move(choices);
  return o;
}

TEST(ResolveOptionChoice, ModelsModesAndAccounts) {
  // The first choice has the value "opus" but the name "Sonnet", so a lookup of "sonnet" that
  // tried names too early would land on it.
  auto models = option("model", K::model, "sonnet",
                       {{"opus", "Sonnet", {}, {}, {}}, {"sonnet", "Sonnet 4", {}, {}, {}}, {"haiku", "Haiku", {}, {}, {}}});
  // With "codex/work" in force, account lookups stay among the codex choices, and the plain
  // "codex" entry stands for its own account.
  auto agent = option("olva:agent", K::agent, "codex/work",
                      {{"codex", "Codex, me@x", {}, {}, {}}, {"codex/work", "Codex, Work", {}, {}, {}},
                       {"codex/home", "Codex, Home Account", {}, {}, {}}, {"claude", "Claude", {}, {}, {}}});
  std::vector<protocol::SessionOption> options{models, agent};
  struct Case {
    K kind;
    std::string wanted;
    OptionChoice expected;
  };
  for (const auto& c : std::vector<Case>{
           {K::model, "HAIKU", {OptionChoice::Set{"model", "haiku"}}},
           // The exact value wins over an earlier case-free name match.
           {K::model, "sonnet", {OptionChoice::InForce{}}},
           {K::model, "gpt", {OptionChoice::Refused{"no model called gpt here: opus, sonnet, haiku"}}},
           {K::mode, "plan", {OptionChoice::Refused{"this agent has no mode to set"}}},
           {K::connection, "", {OptionChoice::Set{"olva:agent", "codex"}}},
           {K::connection, "work", {OptionChoice::InForce{}}},
           {K::connection, "home account", {OptionChoice::Set{"olva:agent", "codex/home"}}},
           {K::connection, "gone", {OptionChoice::Refused{"no account called gone here"}}},
       })
    EXPECT_EQ(resolve_option_choice(options, c.kind, c.wanted), c.expected) << c.wanted;
  // A pending value counts as in force.
  options[0].pending = "haiku";
  // The current value is still "sonnet", so this result can come from the pending value alone.
  EXPECT_EQ(resolve_option_choice(options, K::model, "haiku"), OptionChoice{OptionChoice::InForce{}});
  // This list has no agent option, and accounts are found nowhere else.
  EXPECT_EQ(resolve_option_choice({models}, K::connection, "x"),
            OptionChoice{OptionChoice::Refused{"this agent has no account to set"}});
}

TEST(OptionsFromModelProfile, OneOptionPerSetValueInOrder) {
  // The connection "c" produces no option; just model, effort and mode do.
  EXPECT_TRUE(options_from_model_profile({"claude", std::string("c"), "", "", ""}).empty());
  // The empty effort is skipped without leaving a gap, which puts the mode at index 1.
  auto two = options_from_model_profile({"claude", std::nullopt, "opus", "", "plan"});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, "model");
  EXPECT_EQ(two[0].name, "Model");
  EXPECT_EQ(two[0].label, "opus");
  EXPECT_EQ(two[1].id, "mode");
  EXPECT_EQ(two[1].kind, K::mode);
  EXPECT_EQ(two[1].current, "plan");
  EXPECT_TRUE(two[1].choices.empty());
}

TEST(ResolveAgentRequest, AgentTextsAndTheirOptions) {
  using O = AgentOption;
  // Two model entries with others between them show that both are replaced while the rest keep
  // their order.
  const std::vector<O> options{{O::Kind::model, "a"}, {O::Kind::effort, "high"}, {O::Kind::model, "b"}, {O::Kind::mode, "plan"}};
  struct Case {
    std::optional<std::string> agent;
    AgentLaunchChoice expected;
  };
  // The agent prefix is case-sensitive, so "Claude/x" is not split. "claude/a/b" splits at the
  // first slash, and "codex/" gives a connection that is present but empty, unlike the absent one
  // of a plain agent.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, {std::nullopt, std::nullopt, options}},
           {"Claude/x", {"Claude/x", std::nullopt, options}},
           {"claude/a/b", {"claude", "a/b", options}},
           {"codex/", {"codex", "", options}},
           {"olva-ai/m1", {"olva-ai", std::nullopt, {{O::Kind::effort, "high"}, {O::Kind::mode, "plan"}, {O::Kind::model, "m1"}}}},
       })
    EXPECT_EQ(resolve_agent_request({options, c.agent}), c.expected) << c.agent.value_or("none");
  // An empty model after the slash still counts as a model choice and is added as an empty option.
  EXPECT_EQ(resolve_agent_request({{}, "olva-ai/"}).options, (std::vector<O>{{O::Kind::model, ""}}));
}

}  // namespace
}  // namespace olva::core::conversation
