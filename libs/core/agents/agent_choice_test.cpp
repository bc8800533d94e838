#include <gtest/gtest.h>

#include "core/agents/agent_choice.h"

namespace olva::core::agents {
namespace {

TEST(AgentChoice, OffersTheCurrentAgentAndAvailableUnhiddenOnes) {
  AgentChoiceInputs in{{"claude", "codex"}, {"codex", "olva-ai", "gemini"}, "gemini"};
  EXPECT_TRUE(offers_agent(in, "gemini"));   // current, though hidden and not available
  EXPECT_TRUE(offers_agent(in, "claude"));
  EXPECT_FALSE(offers_agent(in, "codex"));   // hidden
  EXPECT_FALSE(offers_agent(in, "olva-ai"));
  EXPECT_FALSE(offers_agent(in, "Claude"));  // exact ids
  EXPECT_FALSE(offers_agent({{}, {}, "x"}, "claude"));
}

}  // namespace
}  // namespace olva::core::agents
