#pragma once
// The stream that keeps a conversation's watching client current: the conversation's whole state
// first (attached, history, then its setup failure, activity, side conversation and offer), then
// every conversation update as it comes and a timing report whenever it changed, checked once a
// second. A client that falls behind the conversation's updates is told so and must watch again.
//
// The conversation host is reached through `ConversationWatchSource`: the pane server's
// conversation pane hands its host in as one; until that host is built, tests and other callers
// give their own.

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/broadcast.h"
#include "core/pane/channel/serve.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"
#include "core/pane/tasks/ticker.h"

namespace olva::core::pane {

/// What a conversation shows a new watcher, copied together with its subscription.
struct ConversationWatchSnapshot {
  protocol::Summary session;
  protocol::response::History history;
  std::optional<protocol::AgentFailure> setup_failure;
  std::optional<protocol::Activity> activity;
  std::optional<protocol::AsideDoing> aside;
  std::optional<protocol::ConnectionOffer> offer;
};

/// The conversation host as its watch stream needs it.
class ConversationWatchSource {
 public:
  virtual ~ConversationWatchSource() = default;
  /// The window's snapshot and a new receiver of the conversation's updates, taken under one hold
  /// of the host's state lock, so no update falls between them.
  virtual std::pair<ConversationWatchSnapshot, base::async::broadcast::Receiver<protocol::Update>> watch_window(
      const protocol::Window& window) = 0;
  /// The conversation's timing report as of `now`.
  virtual protocol::TimingReport timing_report_at(std::chrono::system_clock::time_point now) = 0;
};

/// Stops the connection's earlier watch, queues the snapshot's answers in their order and keeps a
/// forwarder of the later updates in the watch slot.
base::async::Task<void> start_watch_stream(std::shared_ptr<ConversationWatchSource> host, protocol::Window window,
                                           Outgoing out, WatchSlot& slot, TickClock clock = {});

/// The forwarder: every update unchanged; a `Timing` update at the first tick and then only when
/// the report changed; "fell behind by N updates; reattach" and the end when the subscription
/// lagged; the end when the host's updates close or the client is gone.
base::async::Task<void> forward_watch_updates(base::async::broadcast::Receiver<protocol::Update> updates,
                                              std::shared_ptr<ConversationWatchSource> host, Outgoing out,
                                              TickClock clock = {});

}  // namespace olva::core::pane
