/*
 * Starts, restarts and replaces the agent behind one conversation. A change claims the pane with
 * begin_change_locked, then runs as a task through run_agent_change, which launches the new agent
 * before install_started_agent puts it in place; a failed launch thus leaves the old agent where
 * it was, and fail_change gives the claim back. Picks that cannot be applied yet wait in
 * pending_picks for apply_pending_picks_locked. Methods ending in _locked expect state_mutex_ to
 * be held, and where another mutex is held together with it, state_mutex_ is taken first.
 */
#include "core/conversation/agent_lifecycle.h"
#include "core/conversation/agent_lifecycle_internal.h"  // the includes both units need

namespace olva::core::conversation {

using namespace lifecycle_detail;


std::string ConversationError::to_string() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        // The last branch takes whatever is not named before it, so a new alternative needs either
        // its own branch or an error member with to_string.
        if constexpr (std::is_same_v<E, NoSessionNamed>) return "no session named " + e.agent;
        else if constexpr (std::is_same_v<E, Message>) return e.text;
        else if constexpr (std::is_same_v<E, StillStarting>) return "the agent is still starting";
        else return e.error.to_string();
      },
      value);
}

// The tasks are spawned with shared_from_this, which needs a shared_ptr to own the object already;
// building it here makes sure of that.
std::shared_ptr<AgentLifecycle> AgentLifecycle::create(base::async::Executor executor, Setup setup) {
  return std::shared_ptr<AgentLifecycle>(new AgentLifecycle(std::move(executor), std::move(setup)));
}

AgentLifecycle::AgentLifecycle(base::async::Executor executor, Setup setup)
    : machine_(std::move(setup.machine)),
      conversation_id_(std::move(setup.conversation_id)),
      settings_file_(std::move(setup.settings_file)),
      launch_(std::move(setup.launch)),
      read_connections_(std::move(setup.read_connections)),
      check_account_(std::move(setup.check_account)),
      accounts_interval_(setup.accounts_interval),
      options_interval_(setup.options_interval),
      olva_ai_signed_in_(std::move(setup.olva_ai_signed_in)),
      read_catalogue_(std::move(setup.read_catalogue)),
      catalogue_interval_(setup.catalogue_interval),
      updates_(base::async::broadcast::channel<protocol::Update>(256).first),
      folder_(std::move(setup.folder)),
      remembered_(std::move(setup.remembered)),
      tasks_(executor),
      start_tasks_(executor) {
  identity_.agent = std::move(setup.agent);
  identity_.connection = std::move(setup.connection);
  // What the setup leaves empty gets a default, so launch_ and read_connections_ can be called
  // later without a test. The cards' reader comes last because it copies read_connections_, which
  // must have its own default by then.
  if (!launch_) launch_ = &acp::start_agent;
  card_services_ = std::move(setup.cards);
  if (!card_services_.agent_account) card_services_.agent_account = agent_account_on_machine();
  if (!read_connections_) read_connections_ = &read_local_connections;
  if (!card_services_.read_connections) card_services_.read_connections = read_connections_;
  executor_ = executor;
}

AgentLifecycle::~AgentLifecycle() = default;

base::async::broadcast::Receiver<protocol::Update> AgentLifecycle::subscribe() const { return updates_.subscribe(); }

// The result of the send is dropped, so an update that reaches nobody is not treated as an error.
void AgentLifecycle::publish(protocol::Update update) { (void)updates_.send(std::move(update)); }

void AgentLifecycle::set_history(std::optional<HistoryRecorder> recorder) {
  std::lock_guard lock(history_mutex_);
  history_ = std::move(recorder);
}


void AgentLifecycle::set_remembered_path(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(remembered_mutex_);
  remembered_ = std::move(path);
}

std::string AgentLifecycle::current_agent() const {
  std::lock_guard lock(identity_mutex_);
  return identity_.agent;
}

std::optional<std::string> AgentLifecycle::current_connection() const {
  std::lock_guard lock(identity_mutex_);
  return identity_.connection;
}

std::uint64_t AgentLifecycle::generation() const {
  std::lock_guard lock(identity_mutex_);
  return identity_.generation;
}

FolderRecord AgentLifecycle::folder_record() const {
  std::lock_guard lock(folder_mutex_);
  return folder_;
}

// This text identifies a folder when saved sessions are matched and when a folder pick is compared
// with the present one. A remote pane without a folder reads as "~", so picking "~" there counts
// as no change.
std::string AgentLifecycle::folder_text_of(bool remote, const FolderRecord& record) {
  if (!remote) return base::valid_utf8(record.path.string());
  return record.remote_folder.value_or("~");
}

std::string AgentLifecycle::folder_text() const { return folder_text_of(machine_.has_value(), folder_record()); }

// Gives out a copy, so a caller can send a command without holding identity_mutex_. The pane may
// have moved on to another agent by then.
std::optional<LiveAgent> AgentLifecycle::live_agent_copy() const {
  std::lock_guard lock(identity_mutex_);
  return identity_.live;
}

// The order of the tests is the ranking. A change under way hides everything else; starting,
// stopping and ended outrank a waiting permission, which in turn outranks working. A working agent
// with one permission waiting reports blocked, while an ended agent with the same permission
// reports ended.
protocol::ConversationStatus AgentLifecycle::reported_status() const {
  using S = protocol::ConversationStatus;
  std::lock_guard lock(state_mutex_);
  if (state_.change_in_progress) return S::starting;
  if (!state_.status) return state_.waiting_permissions.empty() ? S::idle : S::blocked;
  switch (*state_.status) {
    case AgentStatus::starting: return S::starting;
    case AgentStatus::stopping: return S::stopping;
    case AgentStatus::ended: return S::ended;
    default: break;
  }
  if (!state_.waiting_permissions.empty()) return S::blocked;
  switch (*state_.status) {
    case AgentStatus::working: return S::working;
    case AgentStatus::blocked: return S::blocked;
    default: return S::idle;
  }
}

// Repeats the ranking of reported_status instead of calling it, because that method locks
// state_mutex_ and the caller here already holds it. A change to one ranking has to be made in the
// other too.
void AgentLifecycle::publish_status_locked() {
  using S = protocol::ConversationStatus;
  S reported = S::idle;
  if (state_.change_in_progress) {
    reported = S::starting;
  } else if (state_.status == AgentStatus::starting) {
    reported = S::starting;
  } else if (state_.status == AgentStatus::stopping) {
    reported = S::stopping;
  } else if (state_.status == AgentStatus::ended) {
    reported = S::ended;
  } else if (!state_.waiting_permissions.empty() || state_.status == AgentStatus::blocked) {
    reported = S::blocked;
  } else if (state_.status == AgentStatus::working) {
    reported = S::working;
  }
  publish(protocol::update::Status{reported});
  // Each call also hands the history a timing entry, even when the status is the same as the last
  // one published.
  base::json::Object timing;
  timing.push("sessionUpdate", "olva:timing_status");
  timing.push("status", base::json::to_value(reported));
  write_history([&](HistoryRecorder& h) { return h.record_update_now(base::json::Value(std::move(timing))); });
}

// Claims the pane for a single change. The test and the flag share the caller's hold of
// state_mutex_, so two changes cannot both get through. Whoever receives success must go on to run
// the change, since the flag stays set until that change is finished or fail_change clears it.
ConversationResult<> AgentLifecycle::begin_change_locked() {
  if (state_.restarting) return std::unexpected(ConversationError::message(std::string(kRestartingPane)));
  if (state_.change_in_progress) return std::unexpected(ConversationError::message(std::string(kChangeUnderWay)));
  const auto status = state_.status;
  if (status == AgentStatus::starting || status == AgentStatus::stopping)
    return std::unexpected(ConversationError::message(std::string(kBusyForSwitch)));
  // Permissions left over from an ended agent do not count, or they would keep that agent from
  // being replaced.
  if (status != AgentStatus::ended &&
      (!state_.waiting_permissions.empty() || status == AgentStatus::working || status == AgentStatus::blocked))
    return std::unexpected(ConversationError::message(std::string(kBusyForSwitch)));
  // A setting still in flight refuses the change whatever the status is, even ended.
  if (!state_.settings_in_flight.empty()) return std::unexpected(ConversationError::message(std::string(kBusyForSwitch)));
  state_.change_in_progress = true;
  publish_status_locked();
  return {};
}

bool AgentLifecycle::background_work_running_locked() const {
  if (!state_.jobs.empty()) return true;
  // A tool frame counts only when it is marked as background and has not finished: no status,
  // pending or in progress. A tool in the foreground is part of the turn, which the callers judge
  // by the status.
  for (const auto& f : state_.transcript)
    if (const auto* tool = std::get_if<frame::Tool>(&f))
      if (tool->background && (!tool->status || std::holds_alternative<protocol::open_status::Pending>(*tool->status) ||
                               std::holds_alternative<protocol::open_status::InProgress>(*tool->status)))
        return true;
  return false;
}

// Offers built-in agents, then the custom ones from the settings, then the current one. The first
// mention of an id wins, so a custom agent that shares the id of an offered built-in does not
// appear twice and the built-in label stays.
std::vector<OfferedAgent> AgentLifecycle::offered_agents() const {
  std::vector<OfferedAgent> out;
  std::set<std::string> seen;
  auto offer = [&](std::string id, std::string label) {
    if (seen.insert(id).second) out.push_back({std::move(id), std::move(label)});
  };
  // The current agent is listed even when its program is not on PATH, so the picker can still show
  // what the pane is set to.
  const std::string current(selected_agent(split_agent_ref(current_agent())));
  const auto folders = acp::path_folders(base::env_var("PATH"));
  for (const auto& row : agents::builtin_agents())
    if (row.id == "olva-ai" || row.id == current || acp::find_on_path(row.cli_program, folders))
      offer(std::string(row.id), std::string(row.label));
  for (const auto& [name, command] : custom_agents(settings_file_)) offer(name, name);
  // Adds something only when the current agent is neither built in nor in the settings, for
  // instance after its entry was removed there; its id then serves as the label.
  offer(current, current);
  return out;
}

// Puts together what the pane offers: the agent picker, then the agent's own options, then the
// folder. Pending picks are laid over the copies made here, so state_.options keeps the values
// really in effect.
std::vector<protocol::SessionOption> AgentLifecycle::session_options_locked() const {
  std::vector<protocol::SessionOption> options;
  {
    std::string agent_text = current_agent();
    const auto connection = current_connection();
    std::optional<std::string> model;
    if (agent_text == "olva-ai") model = option_value_of_kind(state_.options, protocol::SessionOptionKind::model);
    protocol::SessionOption picker;
    {
      std::lock_guard lock(catalogue_mutex_);
      picker = add_olva_ai_choices(agent_text, model, offered_agents(), catalogue_);
    }
    {
      std::lock_guard lock(accounts_mutex_);
      picker = add_account_choices(std::move(picker), connection, saved_connections_, own_labels_);
    }
    // An agent pick is shown as it was given. An account pick is stored without its agent, so it
    // is joined to the current one: "work" under "claude" reads "claude/work", and an empty pick,
    // the agent's own account, reads "claude".
    if (auto pick = state_.pending_picks.find("olva:agent"); pick != state_.pending_picks.end()) picker.pending = pick->second;
    if (auto pick = state_.pending_picks.find("olva:connection"); pick != state_.pending_picks.end())
      picker.pending = std::string(selected_agent(split_agent_ref(agent_text))) + (pick->second.empty() ? "" : "/" + pick->second);
    options.push_back(std::move(picker));
  }
  options.insert(options.end(), state_.options.begin(), state_.options.end());
  // Picks are matched by option id, so one for an option the agent does not list shows up nowhere.
  for (auto& o : options)
    if (auto pick = state_.pending_picks.find(o.id); pick != state_.pending_picks.end()) o.pending = pick->second;
  auto folder = folder_session_option(folder_text());
  if (auto pick = state_.pending_picks.find("olva:folder"); pick != state_.pending_picks.end()) folder.pending = pick->second;
  options.push_back(std::move(folder));
  return options;
}

// Stores a pick for later, or removes it when it asks for what will hold anyway. A value in flight
// counts before the current one: with "low" in effect and "high" in flight, picking "high" clears
// the pending pick, while picking "low" is stored so that it can follow.
void AgentLifecycle::record_pending_pick_locked(const std::string& key, const std::string& value) {
  std::optional<std::string> baseline;
  if (auto in_flight = state_.settings_in_flight.find(key); in_flight != state_.settings_in_flight.end()) {
    baseline = in_flight->second;
  } else if (key == "olva:connection") {
    baseline = current_connection().value_or("");
  } else if (key == "olva:agent") {
    baseline = current_agent();
  } else {
    // A key that matches no option leaves the baseline empty, and the pick is then stored without
    // comparison.
    for (const auto& o : session_options_locked())
      if (o.id == key) baseline = o.current;
  }
  if (baseline && *baseline == value) state_.pending_picks.erase(key);
  else state_.pending_picks[key] = value;
  // Sent after a removal as well, so that a withdrawn pick also disappears for subscribers.
  publish(protocol::update::Options{session_options_locked()});
}

void AgentLifecycle::apply_update_locked(const base::json::Value& update) {
  write_history([&](HistoryRecorder& h) { return h.record_update_now(update); });
  for (auto& f : acp::frames_from_update(update)) {
    // The frame is moved into the transcript, so the published copy is read back from the index
    // that push_frame returned. One update may yield several frames, each published with its own
    // index.
    const auto index = push_frame(state_.transcript, std::move(f), 0);
    publish(protocol::update::Frame{static_cast<std::uint32_t>(index), protocol::LenientFrame(state_.transcript[index])});
  }
}

// Notes where the agent's session stands, so that it can be resumed after a switch: its position
// in the transcript, the text and attachments still pending for it, and its model, mode and
// effort. Without a session id there is nothing to note.
void AgentLifecycle::record_native_session_locked() {
  NativeSession record;
  {
    std::lock_guard lock(identity_mutex_);
    if (identity_.session_id.empty()) return;
    record.agent = identity_.agent;
    record.connection = identity_.connection;
    record.session_id = identity_.session_id;
  }
  record.cwd = folder_text();
  record.position = transcript_position(state_.transcript, session_recap());
  std::vector<std::string> pending;
  for (const auto* part : {&state_.catch_up, &state_.agent_notes})
    if (*part && !(*part)->empty()) pending.push_back(**part);
  if (state_.interrupted) {
    if (!state_.interrupted->text.empty()) pending.push_back(state_.interrupted->text);
    record.attachments = state_.interrupted->attachments;
  }
  if (!pending.empty()) record.pending = join_with_blank_lines(std::move(pending));
  using K = protocol::SessionOptionKind;
  record.model = option_value_of_kind(state_.options, K::model);
  record.mode = option_value_of_kind(state_.options, K::mode);
  record.effort = option_value_of_kind(state_.options, K::thought_level);
  // One record is kept for each agent, folder and account. The old one is erased before the new
  // one goes to the end, so repeated saves do not make the list grow.
  std::erase_if(state_.saved_sessions, [&](const NativeSession& s) {
    return s.agent == record.agent && s.cwd == record.cwd && same_connection(s.connection, record.connection);
  });
  state_.saved_sessions.push_back(std::move(record));
  write_history([&](HistoryRecorder& h) -> base::Result<void> {
    // An unchanged list is not written again. This matters because the method also runs on each
    // search for a resumable session.
    if (base::json::write(h.meta().native_sessions) == base::json::write(state_.saved_sessions)) return {};
    SessionMeta meta = h.meta();
    meta.native_sessions = state_.saved_sessions;
    return h.update_session_meta(std::move(meta));
  });
}

// Looks for a session to continue with this agent and account in this folder. A record whose
// position no longer fits the transcript is passed over, since its agent would remember a
// different conversation.
std::optional<NativeSession> AgentLifecycle::find_resumable_session(std::string_view agent,
                                                                    const std::optional<std::string>& connection,
                                                                    std::string_view folder) {
  std::lock_guard lock(state_mutex_);
  // The running session is recorded before the search, so a change that stays with the same agent,
  // account and folder can find it.
  record_native_session_locked();
  for (const auto& s : state_.saved_sessions)
    if (s.agent == agent && same_connection(s.connection, connection) && s.cwd == folder &&
        position_matches(s.position, state_.transcript, session_recap()).first)
      return s;
  return std::nullopt;
}

// An account named in the text wins. A bare agent name keeps the pane's account only if it is the
// current agent: with claude on "work", the text "claude" gives "work" and "codex" gives none, as
// an account belongs to one agent.
std::optional<std::string> AgentLifecycle::account_for_agent_text(std::string_view agent_text) const {
  const auto ref = split_agent_ref(agent_text);
  if (const auto* with = std::get_if<AgentRef::WithConnection>(&ref.value)) return std::string(with->connection);
  std::lock_guard lock(identity_mutex_);
  if (selected_agent(ref) == identity_.agent) return identity_.connection;
  return std::nullopt;
}

// An unreadable list, an unknown id and an empty label all give the same text, so a caller has
// something to show in each case.
std::string AgentLifecycle::account_label(std::string_view agent, const std::optional<std::string>& connection) const {
  (void)agent;
  if (!connection) return "its own account";
  auto saved = agents::saved_agent_connections();
  if (saved)
    for (const auto& c : *saved)
      if (c.id == *connection) return c.label.empty() ? "an account no longer here" : c.label;
  return "an account no longer here";
}

// Builds the command from the inside out: the agent's own command line, then the wrapper that runs
// it under a saved account, then ssh for a pane on another machine. The ssh layer has to come
// last, so that the wrapper runs on that machine as well.
ConversationResult<std::string> AgentLifecycle::pane_agent_command(std::string_view agent_id,
                                                                   const std::optional<std::string>& connection,
                                                                   const FolderRecord& folder) const {
  auto resolved = agents::resolve_agent_name(agent_id, custom_agents(settings_file_));
  if (!resolved) return std::unexpected(ConversationError{ConversationError::NoSessionNamed{std::string(agent_id)}});
  std::string line = resolved->command_line;
  // An empty id means the agent's own account, just like a missing one, and needs no wrapper.
  if (connection && !connection->empty()) {
    // Stays the plain command name when no runtime path is found for the machine the agent runs
    // on.
    std::string program = "olva";
    if (machine_) {
      // The machine's own console program when its runtime was prepared there.
      if (auto there = agents::lookup_remote_runtime(*machine_)) program = *there;
    } else {
      // The saved connection must belong to this agent before its account is used.
      auto saved = agents::saved_agent_connections();
      if (!saved) return std::unexpected(ConversationError::message(saved.error().message));
      bool found = false;
      for (const auto& c : *saved) {
        if (c.id != *connection) continue;
        if (c.agent != agent_id)
          return std::unexpected(ConversationError::message(*connection + " is a " + c.agent + " connection, not a " +
                                                            std::string(agent_id) + " connection"));
        found = true;
      }
      // An id that does not have the valid form is left to agent_connection_command below, which
      // can return an error of its own.
      if (!found && agents::valid_connection_id(*connection))
        return std::unexpected(ConversationError::message("There is no saved agent connection called " + *connection));
      if (auto local = agents::relay::locate_local_runtime()) program = local->string();
    }
    std::optional<std::string> folder_text =
        machine_ ? folder.remote_folder : std::optional(base::valid_utf8(folder.path.string()));
    auto through = agent_connection_command(agent_id, *connection, folder_text, line, program);
    if (!through) return std::unexpected(ConversationError::message(through.error().message));
    line = std::move(*through);
  }
  if (!machine_) return line;
  // An agent on another machine runs there over ssh, in the pane's folder there.
  auto remote = ssh_agent_command(*machine_, folder.remote_folder, line);
  if (!remote) return std::unexpected(ConversationError::message(remote.error().message));
  return *remote;
}

// The failure goes into the state before it is published, so whoever reads the state on receiving
// the update finds it there. It locks state_mutex_ itself, so a caller must not hold it.
void AgentLifecycle::record_retry_failure(std::string_view agent, const acp::AgentStartError& error) {
  auto failure = failure_from_start_error(agent, error);
  OLVA_WARN(kTarget, "agent retry failed", {"agent", std::string(agent)}, {"error", failure.message});
  {
    std::lock_guard lock(state_mutex_);
    state_.shown_failure = failure;
  }
  publish(protocol::update::SetupRequired{std::move(failure)});
}

namespace {
// Errors that did not come from an agent start, such as a refused change, are wrapped with their
// text, so both kinds can pass through failure_from_start_error.
acp::AgentStartError start_error_of(const ConversationError& error) {
  if (const auto* agent = std::get_if<ConversationError::Agent>(&error.value)) return agent->error;
  return acp::AgentStartError{acp::AgentStartError::Refused{error.to_string()}};
}
}  // namespace

// Gives back the claim after a failed change. The old agent was not replaced, so its status is
// left alone, and the queue is paused so that messages do not go to it unasked. If that agent had
// already ended there is nothing to fall back on, and the pane is reported closed.
void AgentLifecycle::fail_change() {
  std::lock_guard lock(state_mutex_);
  state_.change_in_progress = false;
  state_.queue_paused = true;
  state_.stopped_for_pick = false;
  publish_status_locked();
  if (state_.status == AgentStatus::ended) publish(protocol::update::Closed{std::string(kChangeFailedClosed)});
}

// Reports a problem only for olva-ai in a local pane whose sign-in check says no. On another
// machine, or when the setup brought no check, the start goes ahead.
std::optional<acp::AgentStartError> AgentLifecycle::olva_ai_access_problem(std::string_view agent) const {
  if (agent != "olva-ai" || machine_ || !olva_ai_signed_in_ || olva_ai_signed_in_()) return std::nullopt;
  return acp::AgentStartError{acp::AgentStartError::NeedsAuth{
      "Olva AI",
      "Connect your Olva account to use Olva AI on this machine. Your conversation will continue after you approve "
      "access.",
      {}}};
}

// Starting.

Task<ConversationResult<>> AgentLifecycle::start_pane_agent(std::optional<std::string> agent) {
  // Launches the agent and installs it in Keep mode. Failures come back only as the result; the
  // background start and the retry turn them into a status and a shown failure.
  const std::string text = agent ? *agent : current_agent();
  const std::string agent_id(selected_agent(split_agent_ref(text)));
  const auto connection = account_for_agent_text(text);
  const auto folder = folder_record();
  if (auto problem = olva_ai_access_problem(agent_id))
    co_return std::unexpected(ConversationError{ConversationError::Agent{std::move(*problem)}});
  auto command = pane_agent_command(agent_id, connection, folder);
  if (!command) co_return std::unexpected(std::move(command.error()));
  // Which session to open: the installed agent's own again, unless a saved record of the same agent
  // and account shows that it belongs to another folder or to a transcript that moved on.
  acp::SessionStart start{acp::SessionStart::New{}};
  {
    std::lock_guard lock(state_mutex_);
    std::string session_id;
    {
      std::lock_guard identity(identity_mutex_);
      // A rewind drops the live agent but leaves session_id set. Asking for a live agent first
      // keeps that old session from being opened again.
      if (identity_.live) session_id = identity_.session_id;
    }
    if (!session_id.empty()) {
      bool resume = true;
      // Only a record of this very session can rule out resuming, and the first one found decides.
      // Without such a record the session is resumed.
      for (const auto& s : state_.saved_sessions) {
        if (s.session_id != session_id || s.agent != agent_id || !same_connection(s.connection, connection)) continue;
        resume = s.cwd == folder_text() && position_matches(s.position, state_.transcript, session_recap()).first;
        break;
      }
      if (resume)
        start = state_.transcript.empty() ? acp::SessionStart{acp::SessionStart::Load{session_id}}
                                          : acp::SessionStart{acp::SessionStart::Resume{session_id}};
    }
  }
  // The locks above end with their block, so none is held while the launch is awaited and the pane
  // stays usable.
  auto started = co_await launch_(std::move(start), std::move(*command), folder.path.string(), conversation_id_, machine_,
                                  folder.remote_folder);
  if (!started) co_return std::unexpected(ConversationError{ConversationError::Agent{std::move(started.error())}});
  install_started_agent(agent_id, connection, std::nullopt, std::move(*started), StartMode{StartMode::Keep{}});
  co_return ConversationResult<>{};
}

// Like the other tasks here, it takes the pane and its strings by value. The coroutine frame then
// owns them across each await, after the caller that spawned it has returned.
Task<void> AgentLifecycle::background_start_task(std::shared_ptr<AgentLifecycle> self, std::string agent_text) {
  auto r = co_await self->start_pane_agent(agent_text);
  if (r) co_return;
  const std::string agent(selected_agent(split_agent_ref(agent_text)));
  auto failure = failure_from_start_error(agent, start_error_of(r.error()));
  OLVA_WARN(kTarget, "agent startup failed", {"agent", failure.agent}, {"error", failure.message});
  std::lock_guard lock(self->state_mutex_);
  // The failure is published ahead of the ended status, so a subscriber knows the reason by the
  // time the status changes.
  self->state_.shown_failure = failure;
  self->publish(protocol::update::SetupRequired{std::move(failure)});
  self->state_.status = AgentStatus::ended;
  self->publish_status_locked();
}

// Drops the agent and raises the generation in one hold, then starts a task that carries the new
// number. After two quick rewinds from generation 4 the tasks carry 5 and 6, and the one with 5
// gives up without installing its agent.
void AgentLifecycle::restart_after_rewind(std::optional<std::string> context) {
  std::uint64_t generation;
  std::optional<LiveAgent> dropped;
  {
    std::lock_guard lock(identity_mutex_);
    dropped = std::exchange(identity_.live, std::nullopt);
    generation = ++identity_.generation;
  }
  // The old agent ends with its last handle, outside the lock.
  dropped.reset();
  {
    std::lock_guard lock(state_mutex_);
    state_.status = AgentStatus::starting;
    // These permissions were asked for by the agent just dropped, so an answer could no longer
    // reach it.
    state_.waiting_permissions.clear();
    publish_status_locked();
  }
  tasks_.spawn(rewind_restart_task(shared_from_this(), generation, std::move(context)));
}

Task<void> AgentLifecycle::rewind_restart_task(std::shared_ptr<AgentLifecycle> self, std::uint64_t generation,
                                               std::optional<std::string> context) {
  std::string agent_id;
  std::optional<std::string> connection;
  {
    std::lock_guard lock(self->identity_mutex_);
    if (self->identity_.generation != generation) co_return;
    agent_id = self->identity_.agent;
    connection = self->identity_.connection;
  }
  const auto folder = self->folder_record();
  auto fail = [&](const ConversationError& error) {
    auto failure = failure_from_start_error(agent_id, start_error_of(error));
    std::lock_guard lock(self->state_mutex_);
    self->state_.shown_failure = failure;
    self->publish(protocol::update::SetupRequired{std::move(failure)});
    self->state_.status = AgentStatus::ended;
    self->publish_status_locked();
  };
  auto command = self->pane_agent_command(agent_id, connection, folder);
  if (!command) co_return fail(command.error());
  // A new session even if a saved one exists, because the earlier session still holds what the
  // rewind took back. The context handed over on install stands in for it.
  auto started = co_await self->launch_(acp::SessionStart{acp::SessionStart::New{}}, std::move(*command),
                                        folder.path.string(), self->conversation_id_, self->machine_,
                                        folder.remote_folder);
  {
    std::lock_guard lock(self->identity_mutex_);
    // A later rewind or change owns the pane now; this start is dropped with its agent.
    if (self->identity_.generation != generation) co_return;
  }
  // Comes after the generation check, so the failure of a launch that was overtaken is dropped and
  // not shown for the newer agent.
  if (!started) co_return fail(ConversationError{ConversationError::Agent{std::move(started.error())}});
  self->install_started_agent(agent_id, connection, std::nullopt, std::move(*started),
                              StartMode{StartMode::Reset{std::move(context)}});
}

void AgentLifecycle::start_agent_in_background(std::string agent_text) {
  // The mutex joins the cancel and the spawn into one step for callers that arrive together.
  std::lock_guard lock(start_mutex_);
  // A start still under way is abandoned: it never installs its agent.
  start_tasks_.cancel();
  start_tasks_.spawn(background_start_task(shared_from_this(), std::move(agent_text)));
}

// The start is cancelled and awaited before the live agent is looked up. Otherwise it could
// install an agent after the lookup, and that one would be left running. Without a live agent the
// stop succeeds at once.
Task<base::Result<void>> AgentLifecycle::stop_pane_agent() {
  start_tasks_.cancel();
  co_await start_tasks_.join();
  auto live = live_agent_copy();
  if (!live) co_return base::Result<void>{};
  co_return co_await acp::stop_agent(live->commands);
}

// Starts the target again in place if it is the current agent and still has a live handle.
// Anything else goes through a full change, such as another agent, or the same one after a rewind
// whose restart failed.
Task<ConversationResult<>> AgentLifecycle::retry_agent(std::optional<std::string> agent) {
  std::string target;
  bool in_place = false;
  std::optional<AgentStatus> before;
  std::optional<ConversationError> refused;
  {
    // The turn check and the mark that a start is under way in one hold, so two retries can
    // never both launch.
    std::lock_guard lock(state_mutex_);
    // An ended agent can be retried whatever permissions are left over; an idle one, or one
    // without a status, only if none is waiting.
    const bool free = !state_.change_in_progress &&
                      (state_.status == AgentStatus::ended ||
                       ((!state_.status || state_.status == AgentStatus::idle) && state_.waiting_permissions.empty()));
    if (!free) co_return std::unexpected(ConversationError::message(std::string(kStopTurnFirst)));
    {
      std::lock_guard identity(identity_mutex_);
      target = agent ? *agent : identity_.agent;
      in_place = target == identity_.agent && identity_.live.has_value();
    }
    if (in_place) {
      before = state_.status;
      state_.status = AgentStatus::starting;
      publish_status_locked();
    } else if (auto begun = begin_change_locked(); !begun) {
      // Only noted here, because record_retry_failure locks state_mutex_ itself and this block
      // still holds it.
      refused = std::move(begun.error());
    }
  }
  const std::string agent_id(selected_agent(split_agent_ref(target)));
  if (refused) {
    record_retry_failure(agent_id, start_error_of(*refused));
    co_return std::unexpected(std::move(*refused));
  }
  if (!in_place) {
    auto changed = co_await run_agent_change(target, account_for_agent_text(target), std::nullopt);
    if (changed) co_return changed;
    // Gives back the claim before the failure is published, so a retry made in answer to it is not
    // refused as a change under way.
    fail_change();
    record_retry_failure(agent_id, start_error_of(changed.error()));
    co_return changed;
  }
  // An agent that does not resolve, or whose command cannot be built, leaves the phase as it was.
  if (auto command = pane_agent_command(agent_id, account_for_agent_text(target), folder_record()); !command) {
    // The command was built only to see whether that works; start_pane_agent builds its own below.
    std::lock_guard lock(state_mutex_);
    state_.status = before;
    publish_status_locked();
    co_return std::unexpected(std::move(command.error()));
  }
  auto started = co_await start_pane_agent(target);
  if (started) co_return started;
  record_retry_failure(agent_id, start_error_of(started.error()));
  {
    std::lock_guard lock(state_mutex_);
    // Here a launch was really tried, so the pane counts as ended and the earlier status is not
    // put back.
    state_.status = AgentStatus::ended;
    publish_status_locked();
  }
  co_return started;
}

// Changes.

void AgentLifecycle::start_agent_change(std::string agent_text, std::optional<std::string> folder) {
  // Does not claim the pane itself: the caller must have had success from begin_change_locked
  // first.
  tasks_.spawn(agent_change_task(shared_from_this(), std::move(agent_text), std::move(folder)));
}

void AgentLifecycle::start_folder_change(std::string folder) {
  tasks_.spawn(folder_change_task(shared_from_this(), std::move(folder)));
}

Task<void> AgentLifecycle::agent_change_task(std::shared_ptr<AgentLifecycle> self, std::string agent_text,
                                             std::optional<std::string> folder) {
  auto changed = co_await self->run_agent_change(agent_text, self->account_for_agent_text(agent_text), std::move(folder));
  if (changed) co_return;
  self->fail_change();
  auto failure = failure_from_start_error(selected_agent(split_agent_ref(agent_text)), start_error_of(changed.error()));
  {
    std::lock_guard lock(self->state_mutex_);
    self->state_.shown_failure = failure;
  }
  self->publish(protocol::update::SetupRequired{std::move(failure)});
}

// Passes the current agent and account on unchanged, so the move is a relaunch of the same agent
// in the new folder. A failure is only a notice, since the old agent and folder are still in
// place.
Task<void> AgentLifecycle::folder_change_task(std::shared_ptr<AgentLifecycle> self, std::string folder) {
  auto changed = co_await self->run_agent_change(self->current_agent(), self->current_connection(), folder);
  if (changed) co_return;
  self->fail_change();
  const std::string stays = self->folder_text();
  bool queued = false;
  {
    std::lock_guard lock(self->state_mutex_);
    // Read under the lock, so the notice speaks of paused messages only when some are waiting.
    queued = self->state_.queued_messages > 0;
  }
  self->publish(protocol::update::Notice{"Could not move this chat to " + folder + ": " + changed.error().to_string() +
                                         ". It stays in " + stays + "." + (queued ? " Queued messages are paused." : "")});
}

// Sorts a pick from the agent picker. Missing access is shown at once; a model for a running
// olva-ai goes to the live agent; the current agent with some account is left to
// set_agent_connection. The rest is stored while the pane is busy, or else starts a change.
void AgentLifecycle::change_agent(const std::string& agent_text) {
  const auto ref = split_agent_ref(agent_text);
  const std::string selected(selected_agent(ref));
  const std::string current = current_agent();
  if (auto problem = olva_ai_access_problem(selected)) {
    auto failure = failure_from_start_error(selected, *problem);
    {
      std::lock_guard lock(state_mutex_);
      state_.shown_failure = failure;
    }
    publish(protocol::update::SetupRequired{std::move(failure)});
    return;
  }
  if (current == "olva-ai") {
    std::vector<protocol::SessionOption> options;
    bool restart = false;
    {
      std::lock_guard lock(state_mutex_);
      // An ended olva-ai has nobody to send a model to, so a model pick then falls through to a
      // full change that starts it with that model.
      restart = state_.status == AgentStatus::ended && !state_.change_in_progress;
      options = state_.options;
    }
    if (const auto* managed = std::get_if<AgentRef::Managed>(&ref.value); managed && !restart) {
      // A running managed agent switches its model in place.
      auto choice = resolve_option_choice(options, protocol::SessionOptionKind::model, managed->model);
      if (const auto* refused = std::get_if<OptionChoice::Refused>(&choice.value)) {
        publish(protocol::update::Notice{refused->text});
      } else if (const auto* set = std::get_if<OptionChoice::Set>(&choice.value)) {
        auto live = live_agent_copy();
        if (!live || !live->commands.try_send(acp::AgentCommand{acp::AgentCommand::SetConfigOption{set->option, set->value}}))
          publish(protocol::update::Notice{"the agent connection is gone"});
      }
      return;
    }
  }
  std::unique_lock lock(state_mutex_);
  // Gives up the lock before it publishes, so it may only be used as the last act of a path.
  auto notice = [&](std::string_view text) {
    lock.unlock();
    publish(protocol::update::Notice{std::string(text)});
  };
  if (state_.change_in_progress) return notice(kChangeUnderWay);
  // A private chat is bound to its agent, but another account of the same agent still gets
  // through.
  if (state_.private_chat && selected != current)
    return notice("Start a new chat to change the agent for a private conversation");
  if (state_.restarting) return notice(kRestartingPane);
  // With an agent pick pending, choosing the current agent again must not take the account
  // shortcut. On a busy pane it has to reach record_pending_pick_locked, which sees the baseline
  // and withdraws the earlier pick.
  const bool agent_pick = state_.pending_picks.contains("olva:agent");
  if (!std::holds_alternative<AgentRef::Managed>(ref.value) && selected == current && !agent_pick) {
    const auto requested = account_for_agent_text(agent_text);
    // An ended agent picked again with the account it already has skips this part and is started
    // anew by the change below.
    if (!(state_.status == AgentStatus::ended && requested == current_connection())) {
      // The same agent: a failure shown for another agent goes; the account is the account choice's.
      if (state_.status != AgentStatus::ended && state_.shown_failure && state_.shown_failure->agent != current) {
        state_.shown_failure.reset();
        // The passing starting status gives subscribers a change to react to, even though the real
        // status that follows may be the one they already had.
        publish(protocol::update::Status{protocol::ConversationStatus::starting});
        publish_status_locked();
      }
      // set_agent_connection locks state_mutex_ itself, so it has to be released first.
      lock.unlock();
      if (auto set = set_agent_connection(requested.value_or("")); !set)
        publish(protocol::update::Notice{set.error().to_string()});
      return;
    }
  }
  const auto status = state_.status;
  const bool busy = status == AgentStatus::starting || status == AgentStatus::stopping ||
                    ((status == AgentStatus::working || status == AgentStatus::blocked ||
                      !state_.waiting_permissions.empty()) &&
                     status != AgentStatus::ended) ||
                    !state_.settings_in_flight.empty();
  if (busy) {
    // Stored before the cancel is sent, so the pick is already there when the turn stops. During a
    // start or stop, or with only a setting in flight, storing it is all that happens.
    record_pending_pick_locked("olva:agent", agent_text);
    // The running turn is stopped so that the pick can be applied.
    if (status == AgentStatus::working || status == AgentStatus::blocked || !state_.waiting_permissions.empty()) {
      auto live = live_agent_copy();
      if (!live || !live->commands.try_send(acp::AgentCommand{acp::AgentCommand::Cancel{}})) {
        return notice("the agent connection is gone");
      }
      // Marks the stop as made for a pick; a change that fails clears the mark again.
      state_.stopped_for_pick = true;
      state_.status = AgentStatus::stopping;
      state_.waiting_permissions.clear();
      publish_status_locked();
    }
    return;
  }
  if (auto begun = begin_change_locked(); !begun) return notice(begun.error().to_string());
  // The claim is set by now, so a pick that arrives after the unlock is turned away as a change
  // under way.
  lock.unlock();
  start_agent_change(agent_text, std::nullopt);
}

// Unlike an agent pick, a folder pick does not stop a running turn. Success therefore means that
// the move was accepted, either started or stored for later, not that the pane has moved.
ConversationResult<> AgentLifecycle::change_folder(const std::string& folder) {
  std::unique_lock lock(state_mutex_);
  if (state_.restarting) return std::unexpected(ConversationError::message(std::string(kRestartingPane)));
  if (state_.change_in_progress) return std::unexpected(ConversationError::message(std::string(kChangeUnderWay)));
  if (folder == folder_text()) {
    // Picking the present folder while a move is waiting withdraws that move, because the pick
    // equals its baseline.
    if (state_.pending_picks.contains("olva:folder")) record_pending_pick_locked("olva:folder", folder);
    return {};
  }
  const auto status = state_.status;
  if (status == AgentStatus::starting)
    return std::unexpected(ConversationError::message("Wait for the agent to start before changing folder"));
  // A stopping agent or a running turn makes the move wait, while for an ended agent only a
  // setting in flight does. A starting agent was refused above and nothing was stored.
  bool wait = status == AgentStatus::stopping;
  if (status != AgentStatus::ended && !wait)
    wait = status == AgentStatus::working || status == AgentStatus::blocked || !state_.waiting_permissions.empty();
  wait = wait || !state_.settings_in_flight.empty();
  if (wait) {
    record_pending_pick_locked("olva:folder", folder);
    return {};
  }
  // Tested only when the move could begin now. A stored move meets the same test later, in
  // run_agent_change.
  if (background_work_running_locked())
    return std::unexpected(ConversationError::message("Wait for background work to finish before changing folder"));
  if (auto begun = begin_change_locked(); !begun) return begun;
  lock.unlock();
  start_folder_change(folder);
  return {};
}

// Turns the stored agent, account and folder picks into one change, with state_mutex_ held by the
// caller. Picks for the agent's own options are left in the map.
void AgentLifecycle::apply_pending_picks_locked() {
  auto take = [&](const char* key) -> std::optional<std::string> {
    auto it = state_.pending_picks.find(key);
    if (it == state_.pending_picks.end()) return std::nullopt;
    std::string value = std::move(it->second);
    state_.pending_picks.erase(it);
    return value;
  };
  if (!state_.pending_picks.contains("olva:agent") && !state_.pending_picks.contains("olva:connection") &&
      !state_.pending_picks.contains("olva:folder"))
    return;
  // The claim comes before the picks are taken out, so a refusal leaves them stored. The queue is
  // paused, or its messages would run under the settings the user wanted to leave.
  if (auto begun = begin_change_locked(); !begun) {
    state_.queue_paused = true;
    state_.stopped_for_pick = false;
    publish(protocol::update::Notice{"Could not apply the queued agent settings: " + begun.error().to_string() +
                                     ". Queued messages are paused."});
    return;
  }
  auto agent = take("olva:agent");
  auto connection = take("olva:connection");
  auto folder = take("olva:folder");
  // An agent pick takes the folder along and drops a waiting account pick, which was made for the
  // previous agent. With "codex" and "/srv" both waiting, codex is launched once, in /srv. An
  // empty account pick becomes nullopt, the agent's own account.
  if (agent) start_agent_change(std::move(*agent), std::move(folder));
  else if (connection) start_account_change(connection->empty() ? std::nullopt : std::move(connection), std::move(folder));
  else start_folder_change(std::move(*folder));
}

// Expects the pane to be claimed and leaves it to the caller to give the claim back on an error.
// Identity and folder are not touched before the install at the end, so an earlier return needs
// nothing undone.
Task<ConversationResult<>> AgentLifecycle::run_agent_change(std::string agent_text, std::optional<std::string> connection,
                                                            std::optional<std::string> folder) {
  {
    std::lock_guard lock(state_mutex_);
    // Repeats the test made when a pick arrives, because a stored pick may be applied much later,
    // when background work is running.
    if (!same_connection(connection, current_connection()) && background_work_running_locked())
      co_return std::unexpected(ConversationError::message("Wait for background work to finish before changing accounts"));
    if (folder && background_work_running_locked())
      co_return std::unexpected(ConversationError::message("Wait for background work to finish before changing folder"));
  }
  const auto ref = split_agent_ref(agent_text);
  const std::string agent_id(selected_agent(ref));
  if (auto problem = olva_ai_access_problem(agent_id))
    co_return std::unexpected(ConversationError{ConversationError::Agent{std::move(*problem)}});
  const std::string previous = current_agent();
  // A working copy that takes the new folder; the pane's own record stays as it is in case the
  // launch fails.
  FolderRecord record = folder_record();
  if (folder) {
    if (machine_) record.remote_folder = *folder;
    else record.path = *folder;
  }
  auto command = pane_agent_command(agent_id, connection, record);
  if (!command) co_return std::unexpected(std::move(command.error()));
  // The managed agent runs the model named after the "/".
  if (const auto* managed = std::get_if<AgentRef::Managed>(&ref.value))
    *command = "OLVA_AI_MODEL=" + common::quote_shell_argument(managed->model) + " " + *command;
  const std::string new_folder_text = folder_text_of(machine_.has_value(), record);
  // Searched under the folder the agent is going to, not the present one. Moving from /a to /b and
  // back can so pick up the session saved for /a, if its position still fits.
  auto saved = find_resumable_session(agent_id, connection, new_folder_text);
  std::string previous_label = previous;
  if (auto resolved = agents::resolve_agent_name(previous, custom_agents(settings_file_)); resolved && !resolved->label.empty())
    previous_label = resolved->label;
  acp::SessionStart start{acp::SessionStart::New{}};
  if (saved) {
    bool empty = with_state([](AgentTurnState& s) { return s.transcript.empty(); });
    start = empty ? acp::SessionStart{acp::SessionStart::Load{saved->session_id}}
                  : acp::SessionStart{acp::SessionStart::Resume{saved->session_id}};
  }
  auto started = co_await launch_(std::move(start), std::move(*command), record.path.string(), conversation_id_, machine_,
                                  record.remote_folder);
  if (!started) co_return std::unexpected(ConversationError{ConversationError::Agent{std::move(started.error())}});
  std::optional<std::string> context;
  std::vector<protocol::Attachment> attachments;
  {
    std::lock_guard lock(state_mutex_);
    // Having asked for a saved session is not enough. If the agent did not resume it, it is given
    // a recap like any new session.
    if (saved && started->resumed) {
      // Tested a second time because the transcript may have changed while the launch was awaited.
      // The catch-up text is measured from this position, so on a mismatch the new agent is not
      // installed.
      if (!position_matches(saved->position, state_.transcript, session_recap()).first)
        co_return std::unexpected(
            ConversationError::message("The conversation changed while restoring the agent. Try again."));
      // A resumed session knows the conversation up to its saved position and needs only what came
      // after it, along with the attachments still pending.
      context = catch_up_text(*saved, state_.transcript, session_recap());
      attachments = saved->attachments;
    } else {
      context = transcript_recap(state_.transcript, RecapKind{RecapKind::TakeOver{previous_label}});
      // folder_text still names the old folder here, because the new one is recorded only with the
      // install. The note is added before the preamble, which goes around the finished text.
      if (folder && context) context = folder_move_note(folder_text(), *folder, *context);
      context = with_app_preamble(context);
    }
  }
  install_started_agent(agent_id, connection, folder ? std::optional(record) : std::nullopt, std::move(*started),
                        StartMode{StartMode::Replace{std::move(attachments), std::move(context)}});
  co_return ConversationResult<>{};
}

// Accounts and options.

ConversationResult<> AgentLifecycle::set_agent_connection(const std::string& id) {
  // An empty id chooses the agent's own account and stays nullopt. Any other id must be in the
  // loaded list under the current agent, so an account of another agent is refused here.
  std::optional<std::string> requested;
  if (!id.empty()) {
    const std::string agent = current_agent();
    std::lock_guard lock(accounts_mutex_);
    const bool saved = std::any_of(saved_connections_.begin(), saved_connections_.end(),
                                   [&](const agents::Connection& c) { return c.id == id && c.agent == agent; });
    if (!saved) return std::unexpected(ConversationError::message("This account is no longer available for this agent"));
    requested = id;
  }
  std::unique_lock lock(state_mutex_);
  if (state_.restarting) return std::unexpected(ConversationError::message(std::string(kRestartingPane)));
  if (state_.change_in_progress) return std::unexpected(ConversationError::message(std::string(kChangeUnderWay)));
  // Picking the account in use does nothing only while the agent runs and no account pick waits.
  // With a pick waiting it goes on, so that a busy pane can withdraw it; with an ended agent it
  // starts that agent again.
  if (same_connection(requested, current_connection()) && state_.status != AgentStatus::ended &&
      !state_.pending_picks.contains("olva:connection"))
    return {};
  // Stands before the waiting test, so background work refuses an account pick even during a turn,
  // where a folder pick would be stored.
  if (background_work_running_locked())
    return std::unexpected(ConversationError::message("Wait for background work to finish before changing accounts"));
  const auto status = state_.status;
  // These are the states that begin_change_locked would refuse. Testing them first turns the
  // refusal into a pick that waits.
  const bool wait = status == AgentStatus::starting || status == AgentStatus::stopping ||
                    (status != AgentStatus::ended && (status == AgentStatus::working || status == AgentStatus::blocked ||
                                                      !state_.waiting_permissions.empty())) ||
                    !state_.settings_in_flight.empty();
  if (wait) {
    // The running turn goes on; the pick waits for it.
    record_pending_pick_locked("olva:connection", id);
    return {};
  }
  if (auto begun = begin_change_locked(); !begun) return begun;
  lock.unlock();
  start_account_change(requested, std::nullopt);
  return {};
}

void AgentLifecycle::start_account_change(std::optional<std::string> connection, std::optional<std::string> folder) {
  tasks_.spawn(account_change_task(shared_from_this(), std::move(connection), std::move(folder)));
}

Task<void> AgentLifecycle::account_change_task(std::shared_ptr<AgentLifecycle> self, std::optional<std::string> connection,
                                               std::optional<std::string> folder) {
  auto changed = co_await self->run_agent_change(self->current_agent(), std::move(connection), std::move(folder));
  if (changed) co_return;
  self->fail_change();
  {
    std::lock_guard lock(self->state_mutex_);
    self->state_.queue_paused = true;
    // Sent again so that the picker goes back to the account still in use.
    self->publish(protocol::update::Options{self->session_options_locked()});
  }
  self->publish(protocol::update::Notice{"Could not switch account: " + changed.error().to_string() +
                                         ". Your previous account is still selected. Queued messages are paused."});
}

}  // namespace olva::core::conversation
