#pragma once
// The five kinds of pane a server serves, as pane handlers for run_pane_server / serve_pane:
//
//   auto browser = std::make_shared<BrowserPane>(BrowserPane{new_pane_shared_state(id, cwd, BrowserState{})});
//   serve_pane(endpoint, browser_pane_handler(browser));

#include <memory>
#include <string>

#include "core/conversation/agent_lifecycle.h"
#include "core/pane/channel/serve.h"
#include "core/pane/server/chat_pane.h"
#include "core/pane/server/browser_pane.h"
#include "core/pane/server/conversation_watch.h"
#include "core/pane/server/files_pane.h"
#include "core/pane/server/watch_panes.h"

namespace olva::core::pane {

/// The text a pane reports as its `id`: the id its shared state was started with.
template <class T>
std::string pane_summary_id(const PaneShared<T>& shared) {
  return shared.id();
}

PaneHandler browser_pane_handler(std::shared_ptr<BrowserPane> pane);
PaneHandler files_pane_handler(FilesPane pane);
PaneHandler remote_pane_handler(std::shared_ptr<RemotePane> pane);
PaneHandler monitor_pane_handler(std::shared_ptr<MonitorPane> pane);

/// A chat pane: it refuses what belongs to other kinds with their words. With a conversation host
/// it streams the conversation to each client that watches; its other requests, and every one
/// without a host, get a sentence saying the chat is not served by this program.
PaneHandler conversation_pane_handler(std::string id, std::shared_ptr<ConversationWatchSource> host = nullptr);
/// A chat pane served with its host's agent lifecycle (chat_pane.h); the host's background start
/// is the caller's to begin.
PaneHandler conversation_pane_handler(std::string id, std::shared_ptr<conversation::AgentLifecycle> host,
                                      PeerAuthor peer_author = {});

/// What a chat pane answers for its own requests while no conversation host runs in this program.
inline constexpr std::string_view kNoConversationHost = "This chat's conversation is not served by this program";

}  // namespace olva::core::pane
