/*
 * Decides whether a picker shows one agent: being the current one outweighs both lists, and hidden
 * outweighs available.
 */
#include "core/agents/agent_choice.h"

#include <algorithm>

namespace olva::core::agents {

bool offers_agent(const AgentChoiceInputs& inputs, std::string_view agent_id) {
  if (agent_id == inputs.current) return true;
  if (!inputs.available.contains(std::string(agent_id))) return false;
  return std::find(inputs.hidden.begin(), inputs.hidden.end(), agent_id) == inputs.hidden.end();
}

}  // namespace olva::core::agents
