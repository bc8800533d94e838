/*
 * Runs the agent's turns one at a time and keeps the messages that can't start yet. Requests enter
 * through host_->with_state, which hands them the shared AgentTurnState; queue_mutex_ is taken
 * inside that for short spans around queue_. Prompts reach the agent through dispatch_locked,
 * called directly when the agent is free or by send_head_locked for the front of the queue. When a
 * turn ends, the host's listener calls start_next_queued, which goes on unless queue_paused is
 * set. Every change to queue_ is followed by publish_queue_locked, called after queue_mutex_ is
 * released.
 */
#include "core/conversation/conversation_turns.h"

#include "core/acp/transcript_records.h"
#include "base/log/log.h"
#include "core/conversation/agent_texts.h"
#include "core/conversation/history_recorder.h"
#include "core/conversation/host_utilities.h"
#include "core/conversation/prompt_context.h"

namespace olva::core::conversation {

namespace {

ConversationError refusal(std::string_view text) { return ConversationError::message(std::string(text)); }

}  // namespace

std::shared_ptr<ConversationTurns> ConversationTurns::create(std::shared_ptr<AgentLifecycle> host) {
  // The constructor is private, so std::make_shared can't reach it and the object is made with
  // new.
  std::shared_ptr<ConversationTurns> turns(new ConversationTurns(host));
  // The listener holds a weak pointer because this object owns the host through host_: a shared
  // one stored in the host would form a cycle that keeps both alive.
  host->set_turn_listener([weak = std::weak_ptr<ConversationTurns>(turns)] {
    if (auto self = weak.lock()) self->start_next_queued();
  });
  return turns;
}

// Starting, stopping and a change in progress count as busy too, and so does a waiting permission
// whatever the status says. An ended agent is not busy by its status, so a prompt for it gets as
// far as dispatch_locked, which refuses it.
bool ConversationTurns::busy_locked(const AgentTurnState& state) const {
  if (state.change_in_progress || !state.waiting_permissions.empty()) return true;
  if (state.status == AgentStatus::working || state.status == AgentStatus::blocked ||
      state.status == AgentStatus::stopping || state.status == AgentStatus::starting)
    return true;
  return false;
}

// Call this with queue_mutex_ released: queued_update locks it, and std::mutex can't be locked
// twice by one thread. The size is read before the update is moved into publish.
void ConversationTurns::publish_queue_locked(AgentTurnState& state) {
  auto update = queued_update();
  state.queued_messages = update.messages.size();
  host_->publish(std::move(update));
}

ConversationResult<> ConversationTurns::dispatch_locked(AgentTurnState& state, QueuedPrompt prompt) {
  auto live = host_->live_agent_copy();
  if (!live || state.status == AgentStatus::ended) return std::unexpected(refusal(kAgentNotRunning));
  acp::PromptTurn turn;
  // The context is composed while prompt still owns its text, attachments and author; the moves
  // below empty them.
  auto context = compose_prompt_context(state, prompt.text, prompt.attachments, prompt.author);
  // An agent command goes through only if its attachments pass the check; a refusal here leaves
  // before anything is sent or the status changes.
  if (context.agent_command) {
    if (auto refused = check_agent_command_attachments(prompt.attachments)) return std::unexpected(refusal(*refused));
  }
  turn.text = std::move(prompt.text);
  turn.author = std::move(prompt.author);
  turn.attachments = std::move(prompt.attachments);
  turn.preface = std::move(context.prefix);
  turn.earlier_attachments = std::move(context.earlier_attachments);
  // The history record is built before the send, since the send moves turn away. It is written
  // only after try_send succeeds, so a prompt the agent did not get leaves no record here.
  auto record = acp::user_message_update(turn.text, turn.attachments, turn.author);
  if (!live->commands.try_send(acp::AgentCommand{acp::AgentCommand::Prompt{std::move(turn)}}))
    return std::unexpected(refusal("the agent connection is gone"));
  host_->record_own_prompt_held(record);
  // Set while the state lock is still held, so the next request sees the agent as busy and queues
  // its message rather than starting a second turn.
  state.status = AgentStatus::working;
  state.agent_started_turn = false;
  host_->publish_status_held();
  return {};
}

ConversationResult<> ConversationTurns::send_prompt(QueuedPrompt prompt) {
  return host_->with_state([&](AgentTurnState& state) -> ConversationResult<> {
    if (state.restarting) return std::unexpected(refusal(kRestartingSendAgain));
    bool waiting;
    {
      std::lock_guard lock(queue_mutex_);
      waiting = !queue_.empty();
    }
    // An idle agent is not enough to send directly: messages may still wait after a cancelled
    // turn, and a new one must not overtake them.
    if (!busy_locked(state) && !waiting) return dispatch_locked(state, std::move(prompt));
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(prompt));
    }
    publish_queue_locked(state);
    // A queue left waiting by a stopped turn goes on, in its order, once the person sends again.
    if (!busy_locked(state)) {
      // With A waiting in a paused queue and B sent now, the queue becomes A, B; the pause is
      // lifted, A is dispatched and B waits for A's turn to end. If A can't be sent,
      // send_head_locked reports it with a notice and this call still succeeds, since B is safely
      // queued.
      state.queue_paused = false;
      send_head_locked(state);
    }
    return {};
  });
}

ConversationResult<> ConversationTurns::send_now_prompt(QueuedPrompt prompt) {
  return host_->with_state([&](AgentTurnState& state) -> ConversationResult<> {
    if (state.restarting) return std::unexpected(refusal(kRestartingPane));
    // A free agent gets the message straight away, ahead of anything in the queue, which keeps its
    // order.
    if (!busy_locked(state)) return dispatch_locked(state, std::move(prompt));
    // One turn at a time: the message goes first in the queue and the running turn is stopped, so
    // that its end sends it.
    auto live = host_->live_agent_copy();
    if (!live || state.status == AgentStatus::ended) return std::unexpected(refusal(kAgentNotRunning));
    {
      std::lock_guard lock(queue_mutex_);
      queue_.insert(queue_.begin(), std::move(prompt));
    }
    // The pause has to go, or start_next_queued would return at the end of the stopped turn and
    // leave this message waiting.
    state.queue_paused = false;
    publish_queue_locked(state);
    // While the agent is starting, already stopping or changing there is no running turn to
    // cancel, so the message just stays first in the queue.
    if (state.status == AgentStatus::working || state.status == AgentStatus::blocked ||
        !state.waiting_permissions.empty()) {
      // Waiting requests are answered with no option, which declines them, and announced as
      // resolved before the Cancel goes out. The list must be emptied as well, since busy_locked
      // counts a waiting request as busy and the queue would not move on.
      for (const auto& p : state.waiting_permissions) {
        (void)live->commands.try_send(acp::AgentCommand{acp::AgentCommand::Answer{std::nullopt, p.id}});
        host_->publish(protocol::update::PermissionResolved{p.id});
      }
      state.waiting_permissions.clear();
      if (!live->commands.try_send(acp::AgentCommand{acp::AgentCommand::Cancel{}}))
        return std::unexpected(refusal("the agent connection is gone"));
      // The status stays busy until the host reports otherwise, so nothing new is dispatched
      // between the cancel and the turn's end.
      state.status = AgentStatus::stopping;
      host_->publish_status_held();
    }
    return {};
  });
}

ConversationResult<> ConversationTurns::cancel_turn() {
  return host_->with_state([&](AgentTurnState& state) -> ConversationResult<> {
    const bool running = state.status == AgentStatus::working || state.status == AgentStatus::blocked ||
                         !state.waiting_permissions.empty();
    // Cancelling when no turn runs succeeds and changes nothing, so a second cancel during
    // stopping is harmless.
    if (!running) return {};
    auto live = host_->live_agent_copy();
    if (!live) return std::unexpected(refusal("the agent connection is gone"));
    for (const auto& p : state.waiting_permissions) {
      (void)live->commands.try_send(acp::AgentCommand{acp::AgentCommand::Answer{std::nullopt, p.id}});
      host_->publish(protocol::update::PermissionResolved{p.id});
    }
    state.waiting_permissions.clear();
    if (!live->commands.try_send(acp::AgentCommand{acp::AgentCommand::Cancel{}}))
      return std::unexpected(refusal("the agent connection is gone"));
    // A cancelled turn leaves the queue waiting until the person sends again.
    {
      std::lock_guard lock(queue_mutex_);
      // An empty queue is not paused: a message sent while the agent is stopping is then started
      // by the turn's end. With one or more messages waiting, the flag makes start_next_queued
      // hold them back.
      state.queue_paused = !queue_.empty();
    }
    state.status = AgentStatus::stopping;
    host_->publish_status_held();
    return {};
  });
}

ConversationResult<> ConversationTurns::answer_permission(std::uint64_t id, std::optional<std::string> option) {
  return host_->with_state([&](AgentTurnState& state) -> ConversationResult<> {
    auto it = std::find_if(state.waiting_permissions.begin(), state.waiting_permissions.end(),
                           [&](const protocol::PermissionRequest& p) { return p.id == id; });
    if (it == state.waiting_permissions.end()) return std::unexpected(refusal(kPermissionGone));
    // A given option must be one of the ids the request offered; no option skips the check and
    // declines.
    if (option && std::none_of(it->options.begin(), it->options.end(),
                               [&](const protocol::PermissionChoice& c) { return c.id == *option; }))
      return std::unexpected(refusal("That is not one of the request's choices"));
    auto live = host_->live_agent_copy();
    if (!live || !live->commands.try_send(acp::AgentCommand{acp::AgentCommand::Answer{std::move(option), id}}))
      return std::unexpected(refusal("the agent connection is gone"));
    // The request is removed only after the answer was sent, so a failed send leaves it waiting
    // and it can be answered again. Nothing has touched the list since the search, so the iterator
    // is still valid.
    state.waiting_permissions.erase(it);
    host_->publish(protocol::update::PermissionResolved{id});
    host_->publish_status_held();
    return {};
  });
}

ConversationResult<std::string> ConversationTurns::take_back_queue() {
  return host_->with_state([&](AgentTurnState& state) -> ConversationResult<std::string> {
    if (state.restarting) return std::unexpected(refusal(kRestartingPane));
    std::vector<std::string> texts;
    {
      std::lock_guard lock(queue_mutex_);
      // Only the texts are handed back; attachments and authors are dropped with the queue.
      for (auto& q : queue_) texts.push_back(std::move(q.text));
      queue_.clear();
    }
    state.queue_paused = false;
    publish_queue_locked(state);
    return join_with_blank_lines(std::move(texts));
  });
}

ConversationResult<> ConversationTurns::edit_queued_message(std::size_t index, std::string text,
                                                            std::optional<protocol::MessageAuthor> author) {
  return host_->with_state([&](AgentTurnState& state) -> ConversationResult<> {
    if (state.restarting) return std::unexpected(refusal(kRestartingPane));
    {
      std::lock_guard lock(queue_mutex_);
      // The index comes from a client's view of the queue, which may have moved on since, so it is
      // checked under the same lock as the change. Attachments of the edited message stay.
      if (index >= queue_.size()) return std::unexpected(refusal(kNotInQueue));
      queue_[index].text = std::move(text);
      queue_[index].author = std::move(author);
    }
    publish_queue_locked(state);
    return {};
  });
}

ConversationResult<> ConversationTurns::remove_queued_message(std::size_t index) {
  return host_->with_state([&](AgentTurnState& state) -> ConversationResult<> {
    if (state.restarting) return std::unexpected(refusal(kRestartingPane));
    {
      std::lock_guard lock(queue_mutex_);
      if (index >= queue_.size()) return std::unexpected(refusal(kNotInQueue));
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
      // A pause must not outlive the messages it holds. send_prompt dispatches directly on an
      // empty queue without clearing the flag, so messages queued during that turn would be left
      // waiting when it ended.
      if (queue_.empty()) state.queue_paused = false;
    }
    publish_queue_locked(state);
    return {};
  });
}

ConversationResult<> ConversationTurns::clear_queued_messages() {
  return host_->with_state([&](AgentTurnState& state) -> ConversationResult<> {
    if (state.restarting) return std::unexpected(refusal(kRestartingPane));
    {
      std::lock_guard lock(queue_mutex_);
      queue_.clear();
    }
    state.queue_paused = false;
    publish_queue_locked(state);
    return {};
  });
}

ConversationResult<> ConversationTurns::set_agent_option(const std::string& id, const std::string& value) {
  return host_->with_state([&](AgentTurnState& state) -> ConversationResult<> {
    if (state.restarting) return std::unexpected(refusal(kRestartingPane));
    // Only ids the agent listed in its options are passed on.
    if (std::none_of(state.options.begin(), state.options.end(),
                     [&](const protocol::SessionOption& o) { return o.id == id; }))
      return std::unexpected(refusal("The agent has no setting " + id));
    auto live = host_->live_agent_copy();
    if (!live || state.status == AgentStatus::ended) return std::unexpected(refusal(kAgentNotRunning));
    if (!live->commands.try_send(acp::AgentCommand{acp::AgentCommand::SetConfigOption{id, value}}))
      return std::unexpected(refusal("the agent connection is gone"));
    // Noted once the request is on its way; state.options is left as it was, because sending does
    // not mean the agent has taken the value.
    state.settings_in_flight[id] = value;
    return {};
  });
}

namespace {

/// Cuts the recorder's history before prompt `prompt`. A history on disk is rewritten whole beside
/// itself and renamed into place (flushed first), then opened again; its new session_meta resumes
/// no agent session.
base::Result<void> cut_history(std::optional<HistoryRecorder>& recorder, std::size_t prompt) {
  if (!recorder) return {};
  if (recorder->state() == HistoryRecorder::State::memory) return recorder->rewind_memory_history(prompt);
  // Path and meta are copied out first, since the recorder they come from is destroyed below and
  // both are needed to open the history again.
  const auto path = recorder->path();
  const auto folder = path.parent_path();
  const std::string id = path.stem().string();
  SessionMeta meta = recorder->meta();
  // The session being left is added to the retired list unless it is empty or already there, then
  // cleared as the current one.
  if (meta.acp_session_id && !meta.acp_session_id->empty() &&
      std::find(meta.retired.begin(), meta.retired.end(), *meta.acp_session_id) == meta.retired.end())
    meta.retired.push_back(*meta.acp_session_id);
  meta.acp_session_id.reset();
  meta.native_sessions.clear();
  // With the error code, a failed check reads as false instead of throwing, and the rewrite is
  // skipped.
  std::error_code ec;
  const bool saved = std::filesystem::exists(path, ec);
  // The open file is let go first: the rename replaces it, and the lock on it is released.
  recorder.reset();
  if (saved) OLVA_TRY(rewind_saved_history(folder, id, prompt));
  auto reopened = open_history_recorder(folder, id, std::move(meta));
  if (!reopened) return std::unexpected(reopened.error());
  recorder = std::move(*reopened);
  return {};
}

}  // namespace

ConversationResult<> ConversationTurns::rewind_conversation(std::size_t index, std::optional<std::string> text,
                                                            std::optional<protocol::MessageAuthor> author) {
  std::optional<std::string> recap;
  auto cut = host_->with_state([&](AgentTurnState& state) -> ConversationResult<> {
    if (state.restarting) return std::unexpected(refusal(kRestartingPane));
    if (index >= state.transcript.size() || !std::holds_alternative<protocol::frame::User>(state.transcript[index]))
      return std::unexpected(refusal(kRewindOwnMessage));
    if (busy_locked(state)) return std::unexpected(refusal(kStopBeforeRewind));
    // The history is cut by prompt number, not transcript position, so the user frames before
    // index are counted. For User, Agent, User, Agent and index 2, prompt is 1 and the first two
    // frames stay.
    std::size_t prompt = 0;
    for (std::size_t i = 0; i < index; ++i)
      if (std::holds_alternative<protocol::frame::User>(state.transcript[i])) ++prompt;
    state.transcript.resize(index);
    // Built after the cut so that it covers just the frames that stayed.
    recap = transcript_recap(state.transcript, RecapKind{RecapKind::Rewound{}});
    protocol::update::Rewound rewound;
    for (const auto& f : state.transcript) rewound.frames.emplace_back(f);
    host_->publish(std::move(rewound));
    host_->with_history([&](std::optional<HistoryRecorder>& recorder) {
      // A history that can't be cut would no longer match the transcript, so recording stops with
      // a warning and the rewind itself carries on.
      if (auto done = cut_history(recorder, prompt); !done) {
        OLVA_WARN("olva_core::daemon", "history stopped: " + done.error().message);
        recorder.reset();
      }
    });
    if (text) {
      std::lock_guard lock(queue_mutex_);
      // The replacement goes ahead of messages already waiting: with B queued, the order becomes
      // replacement, B. It carries no attachments.
      queue_.insert(queue_.begin(), QueuedPrompt{std::move(*text), std::move(author), {}});
    }
    state.queue_paused = false;
    publish_queue_locked(state);
    return {};
  });
  if (!cut) return cut;
  // Called after with_state has returned, so outside the state lock, and only when the cut was
  // accepted.
  host_->restart_after_rewind(std::move(recap));
  return {};
}

void ConversationTurns::start_next_queued() {
  host_->with_state([&](AgentTurnState& state) {
    // Checked again here because the state may have changed since the caller decided to call, for
    // example by a new turn or a restart.
    if (state.restarting || state.queue_paused || busy_locked(state)) return;
    send_head_locked(state);
  });
}

void ConversationTurns::send_head_locked(AgentTurnState& state) {
  QueuedPrompt next;
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) return;
    next = std::move(queue_.front());
    queue_.erase(queue_.begin());
  }
  publish_queue_locked(state);
  // next is passed as a copy, so its text and attachments are intact if the dispatch fails and it
  // has to go back.
  if (auto sent = dispatch_locked(state, next); !sent) {
    // The message stays first in the queue, which waits for the person.
    {
      std::lock_guard lock(queue_mutex_);
      queue_.insert(queue_.begin(), std::move(next));
    }
    // Without the pause, later calls to start_next_queued would try the same failing message again
    // and again.
    state.queue_paused = true;
    publish_queue_locked(state);
    host_->publish(protocol::update::Notice{"Could not send the queued message: " + sent.error().to_string()});
  }
}

std::vector<QueuedPrompt> ConversationTurns::queued() const {
  std::lock_guard lock(queue_mutex_);
  return queue_;
}

protocol::update::Queued ConversationTurns::queued_update() const {
  protocol::update::Queued update;
  std::lock_guard lock(queue_mutex_);
  for (const auto& q : queue_) {
    // The two lists run in parallel: attachment_counts[i] belongs to messages[i].
    update.messages.push_back(q.text);
    update.attachment_counts.push_back(static_cast<std::uint32_t>(q.attachments.size()));
  }
  return update;
}

}  // namespace olva::core::conversation
