/*
 * Copies what a new watcher is shown out of a conversation host and returns it with a subscription
 * to later updates. With an agent lifecycle attached, the transcript, permissions, options, jobs
 * and failure come from the lifecycle's state; otherwise they come from the host's own turn state.
 * Either way the subscription is made in the same callback that copies the transcript, while the
 * counts, the status and the offer are filled in afterwards.
 */
#include "core/pane/server/conversation_host_watch.h"

#include "base/text.h"
#include "base/version.h"

namespace olva::core::pane {

namespace {

using conversation::AgentStatus;

protocol::ConversationStatus wire_status(AgentStatus status) {
  using S = protocol::ConversationStatus;
  switch (status) {
    case AgentStatus::starting: return S::starting;
    case AgentStatus::idle: return S::idle;
    case AgentStatus::working: return S::working;
    case AgentStatus::stopping: return S::stopping;
    case AgentStatus::blocked: return S::blocked;
    case AgentStatus::ended: return S::ended;
  }
  // Reached only for a value outside the cases above. Having no default case lets the compiler
  // warn when a status is added.
  return S::idle;
}

/// The frames a window shows: all, or the newest `count`.
std::vector<protocol::LenientFrame> window_frames(const std::vector<protocol::Frame>& frames,
                                                  const protocol::Window& window) {
  // Stays 0 for a window of all frames. With 10 frames and a count of 3 it becomes 7; with 2
  // frames the size test keeps it at 0, where the unsigned subtraction would wrap.
  std::size_t from = 0;
  if (const auto* newest = std::get_if<protocol::window::Newest>(&window))
    from = frames.size() > newest->count ? frames.size() - newest->count : 0;
  return {frames.begin() + static_cast<std::ptrdiff_t>(from), frames.end()};
}

class HostWatchSource : public ConversationWatchSource {
 public:
  explicit HostWatchSource(std::shared_ptr<conversation::ConversationHost> host) : host_(std::move(host)) {}

  std::pair<ConversationWatchSnapshot, base::async::broadcast::Receiver<protocol::Update>> watch_window(
      const protocol::Window& window) override {
    ConversationWatchSnapshot snapshot;
    auto& session = snapshot.session;
    session.id = host_->session_id();
    session.conversation = host_->current_conversation_id();
    session.agent = host_->agent_id();
    session.cwd = base::valid_utf8(host_->folder().folder.string());
    session.session_id = host_->acp_session_id();
    session.version = base::kVersion;
    std::vector<protocol::Frame> frames;
    // Empty until one of the two callbacks below fills it. Both branches must do so, because the
    // return dereferences it.
    std::optional<base::async::broadcast::Receiver<protocol::Update>> updates;
    if (auto lifecycle = host_->agent_lifecycle()) {
      lifecycle->with_state([&](conversation::AgentTurnState& state) {
        frames = state.transcript;
        snapshot.history.permissions = state.waiting_permissions;
        snapshot.history.options = state.options;
        snapshot.history.jobs = state.jobs;
        snapshot.setup_failure = state.shown_failure;
        updates.emplace(lifecycle->subscribe());
      });
      // The title is kept in the turn state in both cases, so it is read in a second step after
      // the lifecycle's callback has returned.
      session.title = host_->with_turn_state([](conversation::HostTurnState& t) { return t.title; });
    } else {
      host_->with_turn_state([&](conversation::HostTurnState& turn) {
        frames = turn.frames;
        session.title = turn.title;
        snapshot.history.permissions = turn.waiting;
        snapshot.history.jobs =
            conversation::background_jobs(turn.frames, turn.async_tasks, turn.process_groups);
        snapshot.history.runs = turn.runs;
        updates.emplace(host_->subscribe_updates());
      });
    }
    auto reading = host_->agent_report_status();
    session.status = wire_status(reading.status);
    // Counts the whole transcript, not the window, so a watcher of the newest few can tell that
    // older frames exist.
    session.frames = static_cast<std::uint32_t>(frames.size());
    session.waiting = static_cast<std::uint32_t>(snapshot.history.permissions.size());
    snapshot.history.total = static_cast<std::uint32_t>(frames.size());
    snapshot.history.frames = window_frames(frames, window);
    snapshot.offer = host_->read_connect_card();
    return {std::move(snapshot), std::move(*updates)};
  }

  protocol::TimingReport timing_report_at(std::chrono::system_clock::time_point now) override {
    // A time before 1970 is negative and would become a huge unsigned number, so it is clamped to
    // 0.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return host_->timing_report_at(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
  }

 private:
  std::shared_ptr<conversation::ConversationHost> host_;
};

}  // namespace

std::shared_ptr<ConversationWatchSource> conversation_watch_source(std::shared_ptr<conversation::ConversationHost> host) {
  return std::make_shared<HostWatchSource>(std::move(host));
}

}  // namespace olva::core::pane
