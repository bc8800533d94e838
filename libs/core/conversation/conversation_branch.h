#pragma once
// Branching a conversation: a new conversation with its own id and history file that starts from
// everything said so far and goes on in a forked session of the same agent. The pane stays on its
// own conversation; only the branch's id comes back.

#include <chrono>
#include <memory>
#include <string>

#include "base/async/runtime.h"
#include "core/conversation/agent_lifecycle.h"

namespace olva::core::conversation {

/// How long the agent may take to fork its session.
inline constexpr std::chrono::seconds kForkLimit{90};

/// The `fork` request: the branch's id (16 lowercase hex digits), or the refusal.
base::async::Task<ConversationResult<std::string>> fork_conversation(std::shared_ptr<AgentLifecycle> host,
                                                                     std::chrono::milliseconds limit = kForkLimit);

}  // namespace olva::core::conversation
