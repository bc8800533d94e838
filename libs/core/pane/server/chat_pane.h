#pragma once
// The chat pane served with its conversation host's agent lifecycle: retrying the agent, changing
// its agent, account and folder, answering its card, the turns and their queue (prompts, cancel,
// permission answers, agent settings), rewinding and branching, reading the transcript, and
// watching the conversation's updates. The rest (runs, upgrades, side conversations, sharing) is
// answered with the stand-in's sentence until the host serves it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/conversation/agent_lifecycle.h"
#include "core/pane/channel/serve.h"

namespace olva::core::pane {

/// The author the server knows for a checked peer; none reads as the computer's own operator.
using PeerAuthor = std::function<std::optional<protocol::MessageAuthor>(const PeerIdentity&)>;

/// The requests of a chat pane whose agent `host` keeps (conversation_pane_handler serves them).
/// The author of every message is the one `peer_author` gives for the connection's checked peer,
/// whatever the request claims; without a peer, or without `peer_author`, messages have none.
std::shared_ptr<PaneRequestHandler> chat_pane_requests(std::shared_ptr<conversation::AgentLifecycle> host,
                                                       PeerAuthor peer_author = {});

/// The folder `text` names on this computer, relative ones under `base`: absolute, existing and a
/// folder, else "There is no folder at {}" or "{} is not a folder".
base::Result<std::string> resolve_local_folder(const std::string& text, const std::filesystem::path& base);

}  // namespace olva::core::pane
