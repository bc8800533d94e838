#pragma once
// The conversation host as the chat pane's watch stream reads it: the conversation's summary and
// transcript window with a subscription to its updates, and its timing report.
//
//   auto host = conversation::create_conversation_host(session, agent, cwd, std::nullopt, std::nullopt);
//   serve_pane(endpoint, conversation_pane_handler(pane_id, conversation_watch_source(host)));

#include <memory>

#include "core/conversation/conversation_host.h"
#include "core/pane/server/conversation_watch.h"

namespace olva::core::pane {

/// The watch source of `host`: what a new watcher is shown is copied under the lock of the
/// conversation state that holds the transcript (the agent lifecycle's once one is attached),
/// together with the subscription, so no update falls between them.
std::shared_ptr<ConversationWatchSource> conversation_watch_source(std::shared_ptr<conversation::ConversationHost> host);

}  // namespace olva::core::pane
