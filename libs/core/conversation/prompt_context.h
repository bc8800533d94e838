#pragma once
// What rides along with a prompt: input of a turn that ended before the agent answered (with the
// catch-up text and notes the host holds for the agent), who wrote the message, and the refusal of
// attachments on an agent's own command.

#include <optional>
#include <string>
#include <vector>

#include "core/conversation/agent_lifecycle.h"

namespace olva::core::conversation {

/// The names of the attachments the system adds itself.
inline constexpr std::string_view kCommandOutputAttachment = "Olva command output";
inline constexpr std::string_view kViewingContextAttachment = "Olva viewing context";

/// True when `text`, trimmed, is "/" and the name of one of `commands` (ASCII case ignored).
bool is_agent_command(std::string_view text, const std::vector<protocol::Command>& commands);

/// The commands of the transcript's latest command list.
std::vector<protocol::Command> advertised_commands(const std::vector<protocol::Frame>& transcript);

/// None (and the list emptied) when an agent command's attachments are only the system's own,
/// else the sentence that refuses the command.
std::optional<std::string> check_agent_command_attachments(std::vector<protocol::Attachment>& attachments);

struct PromptContext {
  std::optional<std::string> prefix;
  std::vector<protocol::Attachment> earlier_attachments;
  bool agent_command = false;
};

/// Takes the pending texts out of `state` (lock held) for a prompt that is not an agent command,
/// keeps the prompt as the input that may be lost until the agent answers, and answers the prefix
/// and the attachments sent again before it.
PromptContext compose_prompt_context(AgentTurnState& state, const std::string& text,
                                     const std::vector<protocol::Attachment>& attachments,
                                     const std::optional<protocol::MessageAuthor>& author);

}  // namespace olva::core::conversation
