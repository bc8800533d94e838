// The agent lifecycle's watches, its install of a started agent and its handling of agent events.
#include "core/conversation/agent_lifecycle.h"
#include "core/conversation/agent_lifecycle_internal.h"

namespace olva::core::conversation {

using namespace lifecycle_detail;

// Swaps in connections and labels under one lock, so a reader that holds accounts_mutex_ never
// sees the connections of one check beside the labels of another.
void AgentLifecycle::set_saved_accounts(std::vector<agents::Connection> connections,
                                        std::map<std::string, std::string> own_labels) {
  std::lock_guard lock(accounts_mutex_);
  saved_connections_ = std::move(connections);
  own_labels_ = std::move(own_labels);
}

void AgentLifecycle::set_managed_catalogue(ManagedCatalogue catalogue) {
  std::lock_guard lock(catalogue_mutex_);
  catalogue_ = std::move(catalogue);
}

// Takes state_mutex_ itself. Code already holding that mutex calls session_options_locked()
// directly, as the event handling below does.
std::vector<protocol::SessionOption> AgentLifecycle::current_session_options() {
  std::lock_guard lock(state_mutex_);
  return session_options_locked();
}

// Does nothing for a private chat or when no catalogue reader was given. The task gets a weak
// pointer, so the watch doesn't keep the lifecycle alive.
void AgentLifecycle::start_connectivity_watch() {
  if (with_state([](AgentTurnState& s) { return s.private_chat; }) || !read_catalogue_) return;
  tasks_.spawn(catalogue_watch(weak_from_this(), machine_, read_catalogue_, catalogue_interval_));
}

// Refreshes the managed catalogue for as long as the host lives. The arguments come by value, so
// the coroutine owns them across its suspensions. The host is locked just inside short blocks, and
// after each wait it must be locked again because it may have gone meanwhile.
Task<void> AgentLifecycle::catalogue_watch(std::weak_ptr<AgentLifecycle> host, std::optional<std::string> machine,
                                           std::function<Task<ManagedCatalogue>(std::optional<std::string>)> read,
                                           std::chrono::milliseconds interval) {
  for (;;) {
    {
      auto self = host.lock();
      if (!self || self->with_state([](AgentTurnState& s) { return s.private_chat; })) co_return;
      const auto offered = self->offered_agents();
      // Until "olva-ai" is among the offered agents there is no read at all: the loop looks again
      // after 5 seconds, independent of the interval.
      if (std::none_of(offered.begin(), offered.end(), [](const OfferedAgent& a) { return a.id == "olva-ai"; })) {
        // Without this reset the strong pointer would live through the sleep below and hold off
        // the lifecycle's destruction for up to 5 seconds.
        self.reset();
        co_await base::async::sleep(std::chrono::seconds(5));
        continue;
      }
    }
    auto catalogue = co_await read(machine);
    {
      auto self = host.lock();
      if (!self) co_return;
      self->set_managed_catalogue(std::move(catalogue));
      self->publish(protocol::update::Options{self->current_session_options()});
    }
    co_await base::async::sleep(interval);
  }
}

// Both watches start from weak_from_this(), so the lifecycle must already be owned by a
// shared_ptr. Started from the constructor, they would get an empty pointer and end at their first
// lock.
void AgentLifecycle::start_host_watchers() {
  tasks_.spawn(saved_account_watch(weak_from_this(), machine_, read_connections_, check_account_, accounts_interval_));
  tasks_.spawn(session_options_watch(weak_from_this(), options_interval_));
}

namespace lifecycle_detail {

// Any named machine gives an "unavailable" error, which saved_account_watch turns into a notice.
// The local read goes through base::async::blocking instead of running inline in the coroutine.
Task<base::Result<std::vector<agents::Connection>>> read_local_connections(std::optional<std::string> machine) {
  if (machine)
    co_return base::fail(base::ErrorKind::unavailable, "Could not read agent connections from " + *machine +
                                                            ": reading another machine's connections is not built");
  co_return co_await base::async::blocking([] { return agents::saved_agent_connections(); });
}

/// The choice values of the choice lists, options and choices in order.
std::vector<std::string> options_signature(const std::vector<protocol::SessionOption>& options) {
  // Just the values enter the signature, so a changed label or current pick leaves it equal. An
  // option without choices adds nothing: lists {a, b}, {} and {c} give a, b, c.
  std::vector<std::string> out;
  for (const auto& o : options)
    if (!o.choices.empty())
      for (const auto& c : o.choices) out.push_back(c.value);
  return out;
}

// Compares the serialised text, so order counts: the same connections listed in another order are
// taken as a change and cause a new account check.
bool same_connections(const std::vector<agents::Connection>& a, const std::vector<agents::Connection>& b) {
  return base::json::write(a) == base::json::write(b);
}

}  // namespace lifecycle_detail

Task<void> AgentLifecycle::saved_account_watch(std::weak_ptr<AgentLifecycle> host, std::optional<std::string> machine,
                                               ConnectionsReader read, AccountCheck check,
                                               std::chrono::milliseconds interval) {
  // The failure last told to the user. A read that keeps failing with the same message gives one
  // notice; a successful read clears it, so the same failure after a recovery is reported again.
  std::optional<std::string> last_failure;
  // Starts empty, so a first read that finds no connections counts as unchanged and neither stores
  // nor publishes anything.
  std::vector<agents::Connection> last_connections;
  for (;;) {
    // Awaited without a strong pointer to the host, as are the account checks below, so slow reads
    // don't prolong its life.
    auto connections = co_await read(machine);
    if (!connections) {
      auto self = host.lock();
      if (!self) co_return;
      if (last_failure != connections.error().message) {
        last_failure = connections.error().message;
        self->publish(protocol::update::Notice{"Could not refresh saved agent accounts: " + *last_failure});
      }
    } else if (same_connections(*connections, last_connections)) {
      last_failure.reset();
    } else {
      last_failure.reset();
      // Accounts are checked only when the saved connections changed, one agent at a time.
      std::map<std::string, std::string> labels;
      for (const auto& agent : connection_agents(*connections)) {
        if (!check) break;
        // An agent whose check yields no identity gets no label. Since the whole map is replaced
        // afterwards, its label from an earlier round disappears too.
        if (auto identity = co_await check(agent, machine)) labels[agent] = account_identity_label(*identity);
      }
      auto self = host.lock();
      if (!self) co_return;
      // Passes a copy, because the next step moves the connections into last_connections. Swapping
      // the two steps would store an emptied list.
      self->set_saved_accounts(*connections, std::move(labels));
      last_connections = std::move(*connections);
      // Declared after self, so it is destroyed first: the mutex is released before what may be
      // the last reference to its owner goes.
      std::lock_guard lock(self->state_mutex_);
      self->publish(protocol::update::Options{self->session_options_locked()});
    }
    // The unchanged branch never locks the host, so this is where such a round notices that it is
    // gone, without sleeping another interval.
    if (host.expired()) co_return;
    co_await base::async::sleep(interval);
  }
}

Task<void> AgentLifecycle::session_options_watch(std::weak_ptr<AgentLifecycle> host, std::chrono::milliseconds interval) {
  std::optional<std::vector<std::string>> last;
  for (;;) {
    {
      // The enclosing block ends before the sleep, which releases this strong pointer while the
      // watch waits.
      auto self = host.lock();
      if (!self) co_return;
      auto options = self->current_session_options();
      auto signature = options_signature(options);
      // The first pass only learns what is there; later passes send a changed set of choices.
      if (last && *last != signature) self->publish(protocol::update::Options{std::move(options)});
      last = std::move(signature);
    }
    co_await base::async::sleep(interval);
  }
}

// Installing.

void AgentLifecycle::install_started_agent(std::string agent, std::optional<std::string> connection,
                                           std::optional<FolderRecord> folder, acp::RunningAgent started,
                                           StartMode mode) {
  const bool remote = machine_.has_value();
  std::optional<std::pair<std::string, std::string>> folder_texts;
  if (folder) {
    // No process-wide change of folder: each agent is started in its own.
    std::lock_guard lock(folder_mutex_);
    // Must run before folder_ is overwritten, as the first text is the old folder and the second
    // the new one. The pair feeds the "Folder" notice near the end.
    folder_texts.emplace(folder_text_of(remote, folder_), folder_text_of(remote, *folder));
    folder_ = *folder;
  }
  // Read once the new folder is in place. The remote folder, the remembered pick and the history's
  // cwd below all come from this one record.
  const FolderRecord record = folder_record();
  // The connection is moved out of started, while its session id, resumed and forkable flags are
  // still needed further down.
  LiveAgent live{started.session_id,
                 machine_,
                 remote ? record.remote_folder : std::nullopt,
                 started.commands,
                 started.resumed,
                 started.forkable,
                 std::shared_ptr<base::async::TaskSet>(std::move(started.connection))};
  std::uint64_t generation = 0;
  std::string old_agent;
  std::optional<std::string> old_connection;
  std::optional<LiveAgent> old_live;
  {
    std::lock_guard lock(identity_mutex_);
    // Raised under the same lock that swaps in the new agent, so the two can't be seen apart. If
    // the old agent had generation 4, the new one has 5, and an event still tagged 4 is dropped by
    // handle_agent_event.
    generation = ++identity_.generation;
    old_agent = std::exchange(identity_.agent, agent);
    old_connection = std::exchange(identity_.connection, connection);
    identity_.session_id = started.session_id;
    identity_.saved_defaults = false;
    old_live = std::exchange(identity_.live, std::move(live));
  }
  {
    std::lock_guard lock(remembered_mutex_);
    if (remembered_) keep_account_pick(*remembered_, base::valid_utf8(record.path.string()), agent, current_connection());
  }
  // The agent replaced ends in the background; its late events carry the old generation.
  if (old_live) tasks_.spawn(retire_agent(std::move(old_live->connection)));
  old_live.reset();

  const bool replace = std::holds_alternative<StartMode::Replace>(mode.value);
  std::vector<protocol::SessionOption> options;
  {
    std::lock_guard lock(state_mutex_);
    state_.agent_started_turn = false;
    state_.jobs.clear();
    // Tool calls the old agent left open are settled as failed and each changed frame is published
    // under its own index. This must come before the transcript is moved into the rebuilt state
    // below.
    auto [changed, ids] = settle_tool_calls(state_.transcript, false, protocol::open_status::Failed{});
    for (auto index : changed)
      if (index < state_.transcript.size())
        publish(protocol::update::Frame{static_cast<std::uint32_t>(index), protocol::LenientFrame(state_.transcript[index])});
    // Keep leaves the state in place and touches just a few fields; the other modes build a new
    // state and carry over selected parts.
    if (auto* keep = std::get_if<StartMode::Keep>(&mode.value)) {
      (void)keep;
      // Without a resumed session, the catch-up text and interrupted input already in the state
      // stay as they are. With one, both are cleared and rebuilt from the saved session that
      // matches on agent, session id, connection and folder; if none matches, they stay empty.
      if (started.resumed) {
        state_.catch_up.reset();
        state_.interrupted.reset();
        for (const auto& s : state_.saved_sessions) {
          if (s.agent != agent || s.session_id != started.session_id || !same_connection(s.connection, connection) ||
              s.cwd != folder_text())
            continue;
          state_.catch_up = catch_up_text(s, state_.transcript, session_recap());
          if (!s.attachments.empty()) state_.interrupted = InterruptedInput{"", s.attachments};
          break;
        }
      }
      state_.status = AgentStatus::idle;
      state_.shown_failure.reset();
    } else {
      // Whatever isn't carried over explicitly falls back to its default. A field added to
      // AgentTurnState that must survive a change of agent needs a line here.
      AgentTurnState next;
      next.transcript = std::move(state_.transcript);
      next.private_chat = state_.private_chat;
      next.queued_messages = state_.queued_messages;
      if (auto* r = std::get_if<StartMode::Replace>(&mode.value)) {
        // Saved sessions and the queue's pause survive a Replace but not a Reset, while queued
        // messages survive both.
        next.saved_sessions = std::move(state_.saved_sessions);
        next.queue_paused = state_.queue_paused;
        next.stopped_for_pick = state_.stopped_for_pick;
        next.catch_up = std::move(r->context);
        if (!r->attachments.empty()) next.interrupted = InterruptedInput{"", std::move(r->attachments)};
      } else {
        // Keep and Replace are ruled out by now. A further mode added to the variant would make
        // std::get throw std::bad_variant_access here.
        next.catch_up = std::move(std::get<StartMode::Reset>(mode.value).context);
      }
      // The previous agent is kept for the notice below; the rebuilt state has none.
      next.previous_agent = std::move(state_.previous_agent);
      state_ = std::move(next);
    }
    // Taken under the lock that covered the rebuild, so the options match the new state, though
    // they are published after the agent and its status.
    options = session_options_locked();
  }
  publish(protocol::update::Agent{agent, started.session_id, started.forkable});
  {
    std::lock_guard lock(state_mutex_);
    publish_status_locked();
  }
  publish(protocol::update::Options{std::move(options)});
  {
    std::lock_guard lock(state_mutex_);
    // Taken out and cleared in one step, so a later install doesn't announce the same previous
    // agent again.
    auto previous = std::exchange(state_.previous_agent, std::nullopt);
    // Switch notices go into the transcript only once the user has written something.
    if (has_user_frame(state_.transcript)) {
      // Replace compares with the agent just swapped out, the other modes with the remembered
      // previous one. Replacing agent A by B gives an "Agent" notice alone, even if the connection
      // differs too; replacing A by A on another connection gives an "Account" notice alone.
      std::optional<std::string> from = replace ? std::optional(old_agent) : previous;
      if (from && *from != agent)
        apply_update_locked(base::json::Value(switched_update("Agent", agents::agent_display_name(*from),
                                                              agents::agent_display_name(agent))));
      if (replace && old_agent == agent && !same_connection(old_connection, connection))
        apply_update_locked(base::json::Value(
            switched_update("Account", account_label(agent, old_connection), account_label(agent, connection))));
      if (folder_texts)
        apply_update_locked(base::json::Value(switched_update("Folder", folder_texts->first, folder_texts->second)));
    }
    record_native_session_locked();
    SessionMeta meta;
    meta.session_id = conversation_id_;
    meta.cwd = base::valid_utf8(record.path.string());
    meta.agent = agent;
    meta.connection = current_connection();
    // An agent without a session id leaves the field unset instead of recording an empty id.
    if (!started.session_id.empty()) meta.acp_session_id = started.session_id;
    meta.is_private = state_.private_chat;
    meta.native_sessions = state_.saved_sessions;
    write_history([&](HistoryRecorder& h) { return h.update_session_meta(std::move(meta)); });
  }
  // The events the agent sent before it was put in place come first, with the new generation.
  for (;;) {
    // Runs outside the block above because handling an event takes state_mutex_ itself. It must
    // also precede the pump, which takes over the receiver.
    auto waiting = started.events.try_recv();
    if (!waiting) break;
    handle_agent_event(std::move(*waiting), generation);
  }
  tasks_.spawn(event_pump(weak_from_this(), std::move(started.events), generation));
  // Records the resumed session a second time, now that the events which were already waiting have
  // been applied.
  if (started.resumed) {
    std::lock_guard lock(state_mutex_);
    record_native_session_locked();
  }
}

// Events.

Task<void> AgentLifecycle::event_pump(std::weak_ptr<AgentLifecycle> host, acp::EventReceiver events,
                                      std::uint64_t generation) {
  // Ends when the channel closes or the host is gone. A replaced agent's pump may run on for a
  // while, but its events carry the old generation and are ignored. The strong pointer lasts one
  // round, so waiting for the next event doesn't hold the host.
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    auto self = host.lock();
    if (!self) co_return;
    self->handle_agent_event(std::move(*event), generation);
  }
}

void AgentLifecycle::set_turn_listener(std::function<void()> listener) {
  std::lock_guard lock(listener_mutex_);
  turn_listener_ = std::move(listener);
}

namespace {

/// The system's own record of a prompt it sent (the agent's own user messages come as frames).
bool is_own_prompt_record(const base::json::Value& update) {
  // Each level is checked for presence and type before use, so an update of another shape yields
  // false. A match is a user_message_chunk whose _meta.olva.prompt is the boolean true.
  const auto* kind = update.find("sessionUpdate");
  if (!kind || !kind->is_string() || kind->as_string() != "user_message_chunk") return false;
  const auto* meta = update.find("_meta");
  const auto* olva = meta && meta->is_object() ? meta->find("olva") : nullptr;
  const auto* prompt = olva && olva->is_object() ? olva->find("prompt") : nullptr;
  return prompt && prompt->is_bool() && prompt->as_bool();
}

// A tool call that has no status yet counts as open, like a pending or running one.
bool is_open_tool(const protocol::Frame& f) {
  const auto* tool = std::get_if<frame::Tool>(&f);
  return tool && (!tool->status || std::holds_alternative<protocol::open_status::Pending>(*tool->status) ||
                  std::holds_alternative<protocol::open_status::InProgress>(*tool->status));
}

}  // namespace

// The caller holds state_mutex_. Puts the prompt in the transcript before its copy arrives as a
// raw event, and counts it so that copy is skipped. One prompt recorded ahead makes the count 1;
// its copy lowers it to 0, and a further prompt record is applied normally.
void AgentLifecycle::record_own_prompt_held(const base::json::Value& update) {
  apply_update_locked(update);
  ++prompts_recorded_ahead_;
}

void AgentLifecycle::record_interrupted_tool_calls_locked() {
  // The ids are collected first because applying an update can change the transcript, which would
  // be unsound while iterating over it.
  std::vector<std::string> open;
  for (const auto& f : state_.transcript)
    if (is_open_tool(f)) open.push_back(std::get<frame::Tool>(f).id);
  for (auto& id : open) {
    base::json::Object update;
    update.push("sessionUpdate", "tool_call_update");
    update.push("toolCallId", std::move(id));
    update.push("status", "failed");
    base::json::Object meta;
    // Sets a call cut short by a cancelled turn apart from one the agent itself reported as
    // failed.
    meta.push("olvaTimingInterrupted", true);
    update.push("_meta", std::move(meta));
    apply_update_locked(base::json::Value(std::move(update)));
  }
}

// Drops events from a replaced agent, then handles the rest. The identity lock is released before
// state_mutex_ is taken, so the two aren't nested here.
void AgentLifecycle::handle_agent_event(acp::SessionEvent event, std::uint64_t generation) {
  {
    std::lock_guard lock(identity_mutex_);
    if (generation != identity_.generation) return;
  }
  handle_current_event(std::move(event));
  std::function<void()> listener;
  {
    std::lock_guard lock(listener_mutex_);
    // Copied so the call happens with no lock held: the listener may then read the state or set
    // another listener without deadlocking. It runs after each accepted event, not just at a
    // turn's end.
    listener = turn_listener_;
  }
  if (listener) listener();
}

void AgentLifecycle::handle_current_event(acp::SessionEvent event) {
  // Held for the whole event, which is why the branches use the _locked helpers. State change and
  // published update thus stay in the same order for all events.
  std::lock_guard lock(state_mutex_);
  auto set_status = [&](AgentStatus status) {
    if (state_.status == status) return;
    state_.status = status;
    publish_status_locked();
  };
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, acp::SessionEvent::Raw>) {
          // Every update goes to the history; the prompt records the system writes itself have
          // no frame of their own on the way and become the transcript's user entries here.
          if (is_own_prompt_record(e.update)) {
            if (prompts_recorded_ahead_ > 0) --prompts_recorded_ahead_;
            else apply_update_locked(e.update);
          } else {
            write_history([&](HistoryRecorder& h) { return h.record_update_now(e.update); });
          }
        } else if constexpr (std::is_same_v<E, acp::SessionEvent::Frame>) {
          // Something of the agent's answer arrived: the input of this turn reached it.
          if (!std::holds_alternative<frame::User>(e.frame)) state_.interrupted.reset();
          // The incoming frame is moved away here, so what gets published is the transcript's
          // entry at the returned index.
          const auto index = push_frame(state_.transcript, std::move(e.frame), 0);
          publish(protocol::update::Frame{static_cast<std::uint32_t>(index),
                                          protocol::LenientFrame(state_.transcript[index])});
        } else if constexpr (std::is_same_v<E, acp::SessionEvent::Options>) {
          state_.options = std::move(e.options);
          // The history's description follows the model, mode and effort in force, written
          // before clients hear of them.
          using K = protocol::SessionOptionKind;
          write_history([&](HistoryRecorder& h) {
            return h.set_session_choices(option_value_of_kind(state_.options, K::model),
                                         option_value_of_kind(state_.options, K::mode),
                                         option_value_of_kind(state_.options, K::thought_level));
          });
          publish(protocol::update::Options{session_options_locked()});
        } else if constexpr (std::is_same_v<E, acp::SessionEvent::SettingResult>) {
          // Removed before the options are published and pending picks applied, so both already
          // see this setting as finished.
          state_.settings_in_flight.erase(e.id);
          if (const auto* limited = std::get_if<acp::SettingOutcome::RateLimited>(&e.outcome.value))
            publish(protocol::update::Notice{limited->text});
          else if (const auto* other = std::get_if<acp::SettingOutcome::Other>(&e.outcome.value))
            publish(protocol::update::Notice{other->text});
          publish(protocol::update::Options{session_options_locked()});
          apply_pending_picks_locked();
        } else if constexpr (std::is_same_v<E, acp::SessionEvent::Permission>) {
          // Copied here because the request is moved into the update on the next step. The status
          // is then published directly: its value hasn't changed, so set_status would send
          // nothing.
          state_.waiting_permissions.push_back(e.request);
          publish(protocol::update::PermissionRequest{std::move(e.request)});
          publish_status_locked();
        } else if constexpr (std::is_same_v<E, acp::SessionEvent::Running>) {
          set_status(AgentStatus::working);
        } else if constexpr (std::is_same_v<E, acp::SessionEvent::TurnEnded>) {
          // A turn that ended before its prompt went out leaves no copy to wait for.
          prompts_recorded_ahead_ = 0;
          // Cleared before the status is published, so no answered or abandoned request is still
          // waiting when clients hear of the idle state.
          state_.waiting_permissions.clear();
          const auto* stopped = std::get_if<acp::TurnOutcome::Stopped>(&e.outcome.value);
          // A cancelled turn arrives in two forms, as its own outcome or as a stop with the reason
          // "cancelled"; both close the open tool calls.
          if (std::holds_alternative<acp::TurnOutcome::Cancelled>(e.outcome.value) ||
              (stopped && stopped->reason == "cancelled"))
            record_interrupted_tool_calls_locked();
          std::optional<std::string> failure;
          if (const auto* failed = std::get_if<acp::TurnOutcome::Failed>(&e.outcome.value)) failure = failed->text;
          if (const auto* sign_in = std::get_if<acp::TurnOutcome::SignInRequired>(&e.outcome.value))
            failure = sign_in->text;
          // A failed turn and a required sign-in are treated alike: the text goes to the history
          // as a timing record and to clients as a notice. The turn still ends in idle.
          if (failure) {
            base::json::Object timing;
            timing.push("sessionUpdate", "olva:timing_failure");
            timing.push("message", *failure);
            write_history([&](HistoryRecorder& h) { return h.record_update_now(base::json::Value(std::move(timing))); });
            publish(protocol::update::Notice{*failure});
          }
          // The status changes first, so pending picks are applied to an agent already marked
          // idle.
          set_status(AgentStatus::idle);
          apply_pending_picks_locked();
        } else if constexpr (std::is_same_v<E, acp::SessionEvent::Idle>) {
          state_.waiting_permissions.clear();
          set_status(AgentStatus::idle);
          apply_pending_picks_locked();
        } else if constexpr (std::is_same_v<E, acp::SessionEvent::AgentEnded>) {
          state_.waiting_permissions.clear();
          set_status(AgentStatus::ended);
          apply_pending_picks_locked();
        }
      },
      event.value);
}

}  // namespace olva::core::conversation
