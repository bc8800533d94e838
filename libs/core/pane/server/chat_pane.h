#pragma once
// The chat pane served with its conversation host's agent lifecycle: retrying the agent, changing
// its agent, account and folder, answering its card, the turns and their queue (prompts, cancel,
// permission answers, agent settings), rewinding and branching, reading the transcript, and
// watching the conversation's updates. The rest (runs, upgrades, side conversations, sharing) is
// answered with the stand-in's sentence until the host serves it.

#include <memory>
#include <string>

#include "core/conversation/agent_lifecycle.h"
#include "core/pane/channel/serve.h"

namespace olva::core::pane {

/// The requests of a chat pane whose agent `host` keeps (conversation_pane_handler serves them).
std::shared_ptr<PaneRequestHandler> chat_pane_requests(std::shared_ptr<conversation::AgentLifecycle> host);

/// The folder `text` names on this computer, relative ones under `base`: absolute, existing and a
/// folder, else "There is no folder at {}" or "{} is not a folder".
base::Result<std::string> resolve_local_folder(const std::string& text, const std::filesystem::path& base);

}  // namespace olva::core::pane
