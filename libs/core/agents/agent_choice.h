#pragma once
// Which catalogue agents are offered where a person picks the agent program of a pane.

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace olva::core::agents {

/// What the list builder found: usable agents, those the person hides, and the pane's current one.
struct AgentChoiceInputs {
  std::set<std::string> available;
  std::vector<std::string> hidden;
  std::string current;
};

/// The current agent always; otherwise an available agent that is not hidden. Ids compare exactly.
bool offers_agent(const AgentChoiceInputs& inputs, std::string_view agent_id);

}  // namespace olva::core::agents
