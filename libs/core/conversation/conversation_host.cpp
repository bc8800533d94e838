/*
 * Keeps the state of one conversation and moves it between memory, a history file and the agent's
 * lifecycle. A host starts with a memory recorder; opening a folder swaps in a file recorder, and
 * adopting a saved conversation replaces id, title and frames. Getters such as agent_id() and
 * transcript() ask the lifecycle once one is attached and fall back to the host's own fields
 * before that. Attaching hands over the recorder and the transcript, so later reads and updates go
 * through the lifecycle. The status reporter at the end subscribes to those updates and reads the
 * host again after each one.
 */
#include "core/conversation/conversation_host.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "base/fs.h"
#include "base/json/parse.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/text.h"
#include "core/agents/builtin_agents.h"
#include "core/conversation/agent_texts.h"

namespace olva::core::conversation {

namespace protocol = pane::protocol;

namespace {

constexpr const char* kTarget = "olva_core::conversation";

// A path need not be valid UTF-8, so it passes through valid_utf8 before it enters the history's
// settings.
std::string folder_text(const std::filesystem::path& folder) { return base::valid_utf8(folder.string()); }

/// The own-voice account of frames ("You said", "You ran") under the app's standing note.
std::string replay_text(const std::vector<protocol::Frame>& frames) {
  return with_app_preamble(transcript_recap(frames, RecapKind{RecapKind::Rewound{}}));
}

/// The first line of the first User frame with text, else the fallback.
std::string adopted_title(const std::vector<protocol::Frame>& frames, const std::optional<std::string>& fallback) {
  // Frames without text are passed over, so the title comes from the first User frame that says
  // something. A carriage return is dropped only when a line break was cut off behind it: "Fix
  // it\r\nnow" gives "Fix it".
  for (const auto& frame : frames) {
    const auto* user = std::get_if<protocol::frame::User>(&frame);
    if (!user || user->text.empty()) continue;
    std::string line = user->text.substr(0, user->text.find('\n'));
    if (line.size() < user->text.size() && !line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  return fallback.value_or("");
}

AgentStatus agent_status_of(Status status) {
  switch (status) {
    case Status::starting: return AgentStatus::starting;
    case Status::idle: return AgentStatus::idle;
    case Status::working: return AgentStatus::working;
    case Status::stopping: return AgentStatus::stopping;
    case Status::blocked: return AgentStatus::blocked;
    case Status::ended: return AgentStatus::ended;
  }
  // Reached only by a value outside the enumerators; each named status returns from the switch.
  return AgentStatus::idle;
}

// Searches from the end, so the latest Timestamp frame decides, even when its own outcome is
// unset. A transcript without such a frame gives none.
std::optional<protocol::TurnOutcome> newest_outcome(const std::vector<protocol::Frame>& frames) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (const auto* stamp = std::get_if<protocol::frame::Timestamp>(&*it)) return stamp->outcome;
  return std::nullopt;
}

/// A status with the person's waiting requests folded in: Blocked, with the newest one's text.
AgentStatusReading reading_of(bool restarting, std::optional<AgentStatus> status,
                              const std::vector<protocol::PermissionRequest>& waiting,
                              const std::vector<protocol::Frame>& frames) {
  AgentStatusReading reading;
  reading.outcome = newest_outcome(frames);
  // Waiting requests override only idle, working, blocked or an unset status. A conversation that
  // is starting, stopping or ended keeps that status even with requests left over. For example,
  // working with two requests reads as blocked with the second one's title, while ended with the
  // same two stays ended.
  const bool can_block = !status || *status == AgentStatus::idle || *status == AgentStatus::working ||
                         *status == AgentStatus::blocked;
  // A restart wins over everything else, including waiting requests, because the status stored
  // beside it may still describe the agent before the restart.
  if (restarting) {
    reading.status = AgentStatus::starting;
  } else if (can_block && !waiting.empty()) {
    reading.status = AgentStatus::blocked;
    reading.message = waiting.back().title;
  } else {
    reading.status = status.value_or(AgentStatus::idle);
  }
  return reading;
}

/// Closes a recorder after a failed write, with the warning every caller gives.
void stop_history(std::optional<HistoryRecorder>& recorder, const base::Error& error) {
  OLVA_WARN(kTarget, "history stopped: " + error.message);
  // Dropping an open recorder marks its file as the conversation's latest activity.
  recorder.reset();
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// The order of the body matters: the settings copy folder and agent before the lines below move
// them into folder_ and agent_. launch_connection_ takes its own copy for the same reason, and it
// stays as it is when set_agent_connection() later replaces the current connection. Only the
// sender of the update channel is kept, so a new host has no receiver until someone subscribes.
ConversationHost::ConversationHost(std::string conversation_id, std::string session_id, std::string agent,
                                   std::filesystem::path folder, std::optional<std::string> connection,
                                   std::optional<std::string> machine)
    : session_id_(std::move(session_id)),
      launch_connection_(connection),
      relay_(new_app_control_relay()),
      update_sender_(base::async::broadcast::channel<protocol::Update>(1024).first),
      conversation_id_(std::move(conversation_id)) {
  SessionMeta meta;
  meta.session_id = session_id_;
  meta.cwd = folder_text(folder);
  meta.agent = agent;
  recorder_ = HistoryRecorder::in_memory(std::move(meta));
  folder_ = HostFolder{std::move(folder), false, std::move(machine)};
  agent_.agent = std::move(agent);
  agent_.connection = std::move(connection);
  turn_.replay_context = with_app_preamble(std::nullopt);
}

ConversationHost::~ConversationHost() = default;

std::shared_ptr<ConversationHost> create_conversation_host(std::string session_id, std::string agent,
                                                           std::filesystem::path folder,
                                                           std::optional<std::string> connection,
                                                           std::optional<std::string> machine) {
  return std::make_shared<ConversationHost>(random_hex_id(), std::move(session_id), std::move(agent), std::move(folder),
                                            std::move(connection), std::move(machine));
}

std::string ConversationHost::current_conversation_id() const {
  std::lock_guard lock(conversation_id_mutex_);
  return conversation_id_;
}

void ConversationHost::set_conversation_id(std::string id) {
  std::lock_guard lock(conversation_id_mutex_);
  conversation_id_ = std::move(id);
}

std::string ConversationHost::agent_id() const {
  if (auto lifecycle = agent_lifecycle()) return lifecycle->current_agent();
  std::lock_guard lock(agent_mutex_);
  return agent_.agent;
}

// An empty string means that there is no session: with a lifecycle attached, it is what comes back
// while no live agent exists. open_history_in_folder() relies on this and leaves the setting
// unset.
std::string ConversationHost::acp_session_id() const {
  if (auto lifecycle = agent_lifecycle()) {
    auto live = lifecycle->live_agent_copy();
    return live ? live->session_id : std::string();
  }
  std::lock_guard lock(agent_mutex_);
  return agent_.acp_session_id;
}

std::optional<std::string> ConversationHost::agent_connection() const {
  if (auto lifecycle = agent_lifecycle()) return lifecycle->current_connection();
  std::lock_guard lock(agent_mutex_);
  return agent_.connection;
}

// Writes the host's own copy, which agent_connection() reads only until a lifecycle is attached.
void ConversationHost::set_agent_connection(std::optional<std::string> connection) {
  std::lock_guard lock(agent_mutex_);
  agent_.connection = non_empty(std::move(connection));
}

HostFolder ConversationHost::folder() const {
  std::lock_guard lock(folder_mutex_);
  return folder_;
}

bool ConversationHost::is_private() const {
  if (auto lifecycle = agent_lifecycle()) return lifecycle->with_state([](AgentTurnState& s) { return s.private_chat; });
  std::lock_guard lock(turn_mutex_);
  return turn_.is_private;
}

// Holds the override lock while current_conversation_id() takes the id lock. Code that needs both
// must take them in this order, or two threads could wait on each other.
std::string ConversationHost::agent_conversation_id() const {
  std::lock_guard lock(override_mutex_);
  if (agent_conversation_override_) return *agent_conversation_override_;
  return current_conversation_id();
}

void ConversationHost::set_agent_conversation_override(std::optional<std::string> id) {
  std::lock_guard lock(override_mutex_);
  agent_conversation_override_ = std::move(id);
}

std::shared_ptr<ConversationHost> ConversationHost::side_conversation_host() const {
  std::lock_guard lock(side_mutex_);
  return side_;
}

void ConversationHost::set_side_conversation_host(std::shared_ptr<ConversationHost> side) {
  // A host that owned a shared pointer to itself would never be destroyed. Null passes this check
  // and clears the side conversation.
  if (side.get() == this) return;
  std::lock_guard lock(side_mutex_);
  side_ = std::move(side);
}

void ConversationHost::set_remembered_picks_file(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(picks_mutex_);
  remembered_picks_file_ = std::move(path);
}

std::optional<std::filesystem::path> ConversationHost::remembered_picks_file() const {
  std::lock_guard lock(picks_mutex_);
  return remembered_picks_file_;
}

void ConversationHost::set_requested_agent_settings(std::vector<AgentSetting> settings) {
  std::optional<std::string> model;
  // The first model entry counts; later ones are not offered to the private request, though they
  // stay in the stored list.
  for (const auto& [kind, value] : settings)
    if (kind == SettingKind::model) {
      model = value;
      break;
    }
  // Runs before the list is stored and without requested_mutex_ held, since the offer takes the
  // turn and recorder locks itself.
  offer_model_to_private_request(agent_id(), model);
  std::lock_guard lock(requested_mutex_);
  requested_settings_ = std::move(settings);
}

void ConversationHost::offer_model_to_private_request(const std::string& agent, const std::optional<std::string>& model) {
  bool became_private = false;
  {
    std::lock_guard lock(turn_mutex_);
    const auto& request = turn_.private_request;
    // The agent must match exactly, and the model only when the request names one. A request for
    // agent "a" with an empty model accepts any model or none; one that names model "m" is not met
    // by an offer without a model. A conversation that is already private is left alone, so the
    // steps below run once for the change.
    if (!turn_.is_private && request && request->agent == agent &&
        (request->model.empty() || (model && request->model == *model))) {
      turn_.is_private = true;
      became_private = true;
    }
  }
  if (!became_private) return;
  // The turn lock is released before the recorder is touched, which keeps the two from being
  // nested. If the private mark cannot be recorded, the history is stopped instead of going on
  // without it.
  with_recorder([](std::optional<HistoryRecorder>& recorder) {
    if (!recorder) return;
    if (auto set = recorder->set_private(true); !set) stop_history(recorder, set.error());
  });
  // Clearing the path detaches the now private conversation from the file of remembered picks.
  set_remembered_picks_file(std::nullopt);
}

std::vector<AgentSetting> ConversationHost::requested_settings() const {
  std::lock_guard lock(requested_mutex_);
  return requested_settings_;
}

std::vector<AgentSetting> ConversationHost::carried_settings() const {
  std::lock_guard lock(carried_mutex_);
  return carried_settings_;
}

void ConversationHost::set_carried_settings(std::vector<AgentSetting> settings) {
  std::lock_guard lock(carried_mutex_);
  carried_settings_ = std::move(settings);
}

// Replaces a value that nobody has taken yet, so at most one handoff waits at a time.
void ConversationHost::put_screen_handoff(std::string value) {
  std::lock_guard lock(handoff_mutex_);
  screen_handoff_ = std::optional<std::string>(std::move(value));
}

std::optional<std::string> ConversationHost::take_screen_handoff() {
  std::lock_guard lock(handoff_mutex_);
  if (!screen_handoff_) return std::nullopt;
  // Empties only the inner optional. The outer one stays set, which records that the slot was used
  // before, although the caller gets none in both cases.
  return std::exchange(*screen_handoff_, std::nullopt);
}

void ConversationHost::set_connect_card(std::optional<protocol::ConnectionOffer> card) {
  std::lock_guard lock(connect_card_mutex_);
  connect_card_ = std::move(card);
}

std::optional<protocol::ConnectionOffer> ConversationHost::read_connect_card() const {
  if (auto lifecycle = agent_lifecycle()) {
    auto card = lifecycle->current_offer();
    return card ? std::optional(card->offer) : std::nullopt;
  }
  std::lock_guard lock(connect_card_mutex_);
  return connect_card_;
}

// The receiver belongs to whichever sender is current at the time of the call. One taken before a
// lifecycle is attached stays on the host's own channel, while publish() sends through the
// lifecycle from then on.
base::async::broadcast::Receiver<protocol::Update> ConversationHost::subscribe_updates() const {
  if (auto lifecycle = agent_lifecycle()) return lifecycle->subscribe();
  return update_sender_.subscribe();
}

void ConversationHost::publish(protocol::Update update) const {
  if (auto lifecycle = agent_lifecycle()) return lifecycle->publish(std::move(update));
  if (update_sender_.receiver_count() > 0) update_sender_.send(std::move(update));
}

// Copies the turn state out under its lock, seeds the lifecycle with it, and then hands over the
// recorder. A null lifecycle is ignored.
void ConversationHost::attach_agent_lifecycle(std::shared_ptr<AgentLifecycle> lifecycle) {
  if (!lifecycle) return;
  std::optional<std::string> replay;
  std::vector<protocol::Frame> frames;
  std::vector<NativeSession> sessions;
  bool is_private = false;
  {
    std::lock_guard lock(turn_mutex_);
    frames = turn_.frames;
    sessions = turn_.native_sessions;
    is_private = turn_.is_private;
  }
  lifecycle->with_state([&](AgentTurnState& state) {
    // A transcript or session list that the lifecycle already has is kept; the host's copy only
    // fills an empty one. Privacy is combined with "or", so attaching can make the lifecycle's
    // chat private but never public.
    if (state.transcript.empty()) state.transcript = std::move(frames);
    if (state.saved_sessions.empty()) state.saved_sessions = std::move(sessions);
    state.private_chat = state.private_chat || is_private;
  });
  // The recorder lock spans both the hand-over and the storing of lifecycle_. with_recorder()
  // takes the same lock before it looks for a lifecycle, so it finds either the host's recorder or
  // the lifecycle's, and never the emptied slot in between.
  std::lock_guard recorder_lock(recorder_mutex_);
  lifecycle->set_history(std::exchange(recorder_, std::nullopt));
  std::lock_guard lock(lifecycle_mutex_);
  lifecycle_ = std::move(lifecycle);
}

std::shared_ptr<AgentLifecycle> ConversationHost::agent_lifecycle() const {
  std::lock_guard lock(lifecycle_mutex_);
  return lifecycle_;
}

std::vector<protocol::Frame> ConversationHost::transcript() const {
  if (auto lifecycle = agent_lifecycle()) return lifecycle->with_state([](AgentTurnState& s) { return s.transcript; });
  std::lock_guard lock(turn_mutex_);
  return turn_.frames;
}

AgentStatusReading ConversationHost::agent_report_status() const {
  if (auto lifecycle = agent_lifecycle())
    return lifecycle->with_state([](AgentTurnState& s) {
      return reading_of(s.restarting, s.status, s.waiting_permissions, s.transcript);
    });
  std::lock_guard lock(turn_mutex_);
  std::optional<AgentStatus> status;
  if (turn_.status) status = agent_status_of(*turn_.status);
  return reading_of(turn_.restarting, status, turn_.waiting, turn_.frames);
}

protocol::TimingReport ConversationHost::timing_report_at(std::uint64_t now_ms) {
  std::lock_guard lock(turn_mutex_);
  // The timing state has its own lock inside the turn state, so both are taken, in the same order
  // as in open_history_in_folder().
  std::lock_guard timing(turn_.timing_lock);
  return protocol::build_timing_report(turn_.timing, now_ms);
}

// The executor counts only in the call that creates the set; later calls return the existing set
// and drop theirs.
std::shared_ptr<base::async::TaskSet> ConversationHost::reporter_tasks(base::async::Executor executor) {
  std::lock_guard lock(reporter_mutex_);
  if (!reporter_) reporter_ = std::make_shared<base::async::TaskSet>(std::move(executor));
  return reporter_;
}

// Opening and adopting a history.

Result<void> open_history_in_folder(ConversationHost& host, const HistoryFolderHandle& folder) {
  const std::string id = host.current_conversation_id();
  const auto path = named_jsonl_path(folder.folder, id);
  auto text = OLVA_TRY(base::read_file_if_exists(path));
  if (text) {
    if (!base::is_valid_utf8(*text))
      return base::fail(base::ErrorKind::invalid_input, "stream did not contain valid UTF-8");
    auto timing = restore_timing_from_history(*text);
    host.with_turn_state([&](HostTurnState& turn) {
      std::lock_guard lock(turn.timing_lock);
      turn.timing = std::move(timing);
    });
  }
  // Without carried settings an empty SessionMeta stands in, so model, mode, title and the like
  // stay unset.
  SessionMeta carried = host.with_turn_state([](HostTurnState& turn) { return turn.carried_meta.value_or(SessionMeta{}); });
  std::string session_id = host.with_recorder([&](std::optional<HistoryRecorder>& recorder) {
    return recorder ? recorder->meta().session_id : host.session_id();
  });
  SessionMeta meta;
  meta.session_id = std::move(session_id);
  meta.cwd = folder_text(host.folder().folder);
  meta.retired = carried.retired;
  meta.agent = host.agent_id();
  meta.connection = host.agent_connection();
  meta.is_private = host.is_private();
  // The session id of the adopted conversation goes first; the live agent's id is used only when
  // none was carried.
  if (carried.acp_session_id) {
    meta.acp_session_id = carried.acp_session_id;
  } else if (auto live = host.acp_session_id(); !live.empty()) {
    meta.acp_session_id = std::move(live);
  }
  meta.native_sessions = host.with_turn_state([](HostTurnState& turn) { return turn.native_sessions; });
  meta.model = carried.model;
  meta.mode = carried.mode;
  meta.effort = carried.effort;
  meta.context = carried.context;
  meta.forked_from = carried.forked_from;
  meta.title = carried.title;
  auto recorder = OLVA_TRY(open_history_recorder(folder.folder, id, std::move(meta)));
  host.with_recorder([&](std::optional<HistoryRecorder>& slot) {
    // Closing the old recorder marks an open file as the conversation's latest activity.
    slot.reset();
    slot = std::move(recorder);
  });
  host.with_history_folder([&](std::optional<HistoryFolderHandle>& slot) {
    slot = HistoryFolderHandle{folder.folder, false, std::make_shared<SharedSummaries>()};
  });
  return {};
}

void adopt_saved_conversation(ConversationHost& host, std::string conversation_id, ConversationTranscript saved) {
  const std::string agent = host.agent_id();
  const bool agents_match = saved.meta.agent && *saved.meta.agent == agent;
  // Counted here because the frames are moved into the turn state further down.
  const auto user_frames = static_cast<std::size_t>(std::count_if(saved.frames.begin(), saved.frames.end(), [](const auto& f) {
    return std::holds_alternative<protocol::frame::User>(f);
  }));
  host.with_recorder([&](std::optional<HistoryRecorder>& recorder) {
    if (!recorder) return;
    // Starts from the saved settings but puts the host's own session, agent and connection over
    // them, so the history names who continues the conversation and not who began it.
    SessionMeta meta = saved.meta;
    meta.session_id = host.session_id();
    meta.agent = agent;
    meta.connection = host.agent_connection();
    recorder->count_adopted_prompts(user_frames);
    auto recorded = recorder->update_session_meta(std::move(meta));
    if (!recorded) stop_history(recorder, recorded.error());
  });
  // Model, mode and effort mean something only to the agent they were chosen for, so another agent
  // gets none of them. A saved conversation that names no agent counts as no match.
  if (agents_match) {
    std::vector<AgentSetting> carried;
    if (saved.meta.model) carried.emplace_back(SettingKind::model, *saved.meta.model);
    if (saved.meta.mode) carried.emplace_back(SettingKind::mode, *saved.meta.mode);
    if (saved.meta.effort) carried.emplace_back(SettingKind::effort, *saved.meta.effort);
    host.set_carried_settings(std::move(carried));
  }
  const bool connection_matches = saved.meta.connection == host.agent_connection();
  std::vector<protocol::Frame> frames;
  std::vector<protocol::Run> runs;
  host.with_turn_state([&](HostTurnState& turn) {
    // The id changes under the turn lock together with title and frames, so a reader holding that
    // lock, such as conversation_share_source(), gets an id and a title of the same conversation.
    host.set_conversation_id(std::move(conversation_id));
    turn.is_private = saved.meta.is_private;
    turn.adopted = true;
    turn.native_sessions = saved.meta.native_sessions;
    // Full settings, including the old agent session id, are carried only when agent and
    // connection both match. With the same agent on another connection, model, mode and effort
    // still carry over through the list above, but this stays none.
    turn.carried_meta = agents_match && connection_matches ? std::optional(saved.meta) : std::nullopt;
    turn.other_agent = saved.meta.agent && !agents_match ? saved.meta.agent : std::nullopt;
    // Title and replay text are both derived from saved.frames and must be made before the frames
    // are moved out below.
    std::string title = adopted_title(saved.frames, saved.meta.title);
    std::string replay = replay_text(saved.frames);
    if (saved.meta.context)
      replay = *saved.meta.context +
               "\n\nThe inherited context above describes the original side conversation. You are now continuing its "
               "work as an independent conversation.\n\n" +
               replay;
    turn.replay_context = std::move(replay);
    // The prefix goes on after the title was derived, so a fork whose first message is "Fix the
    // build" is titled "Branch: Fix the build".
    if (saved.meta.forked_from) title = "Branch: " + title;
    turn.title = std::move(title);
    turn.frames = std::move(saved.frames);
    frames = turn.frames;
    runs = turn.runs;
    if (!host.agent_lifecycle())
      host.publish(protocol::update::Rewound{{frames.begin(), frames.end()}, runs});
  });
  // Runs after the turn lock is released, because the host holds none of its own locks while it
  // calls the lifecycle. This is why frames and runs were copied out above.
  if (auto lifecycle = host.agent_lifecycle()) {
    // The lifecycle keeps the live transcript; it tells the clients itself.
    lifecycle->with_state([&](AgentTurnState& state) {
      state.transcript = frames;
      state.saved_sessions = saved.meta.native_sessions;
      state.private_chat = saved.meta.is_private;
    });
    lifecycle->publish(protocol::update::Rewound{{frames.begin(), frames.end()}, std::move(runs)});
  }
}

std::shared_ptr<ConversationHost> host_shared_conversation(std::string session_id, std::string conversation_id,
                                                           ConversationTranscript saved) {
  auto host = create_conversation_host(std::move(session_id), saved.meta.agent.value_or(""), saved.meta.cwd,
                                       std::nullopt, std::nullopt);
  // Must come before the adoption, which compares the saved connection with the host's; set later,
  // the two would differ and the saved settings would not be carried.
  if (saved.meta.connection) host->set_agent_connection(saved.meta.connection);
  adopt_saved_conversation(*host, std::move(conversation_id), std::move(saved));
  // A new host begins as starting and adoption does not touch the status, so ended is set here,
  // last.
  host->with_turn_state([](HostTurnState& turn) { turn.status = Status::ended; });
  return host;
}

// Where the history lives.

Result<std::string> keep_history_in_folder(ConversationHost& host, const std::string& folder) {
  const std::string id = host.current_conversation_id();
  OLVA_TRY(host.with_recorder([&](std::optional<HistoryRecorder>& recorder) -> Result<void> {
    if (!recorder) return base::fail(base::ErrorKind::other, "This chat's history recorder has stopped");
    OLVA_TRY(recorder->save_history_to(named_jsonl_path(folder, id)));
    // The folder is noted only after the save succeeded, and only when none was set; an existing
    // handle keeps its folder and its shared summaries. The recorder lock is held around the
    // folder lock, in that order.
    host.with_history_folder([&](std::optional<HistoryFolderHandle>& slot) {
      if (!slot) slot = HistoryFolderHandle{folder, false, std::make_shared<SharedSummaries>()};
    });
    return {};
  }));
  return id;
}

std::optional<std::filesystem::path> locate_saved_conversation(ConversationHost& host) {
  const std::string id = host.current_conversation_id();
  auto path = host.with_history_folder([&](std::optional<HistoryFolderHandle>& slot) -> std::optional<std::filesystem::path> {
    if (!slot) return std::nullopt;
    return named_jsonl_path(slot->folder, id);
  });
  if (!path) return std::nullopt;
  std::error_code ec;
  // A missing file is an ordinary case and gives none without a warning; only a failure to make
  // the path absolute is logged.
  if (!std::filesystem::is_regular_file(*path, ec) || ec) return std::nullopt;
  auto absolute = std::filesystem::absolute(*path, ec);
  if (ec) {
    OLVA_WARN(kTarget, "Could not locate the saved conversation", {"error", ec.message()});
    return std::nullopt;
  }
  // Tidies "." and ".." in the text of the path alone; symbolic links are not resolved.
  return absolute.lexically_normal();
}

ShareSource conversation_share_source(ConversationHost& host) {
  auto folder = host.with_history_folder(
      [](std::optional<HistoryFolderHandle>& slot) { return slot ? std::optional(slot->folder) : std::nullopt; });
  const std::string agent = host.agent_id();
  return host.with_turn_state([&](HostTurnState& turn) {
    ShareSource source{host.current_conversation_id(), {}, std::move(folder)};
    // A title of nothing but white space counts as missing, and the agent's display name takes its
    // place.
    if (!base::trim_unicode_space(turn.title).empty())
      source.label = turn.title;
    else
      source.label = std::string(agents::agent_display_name(agent));
    return source;
  });
}

// Guards.

std::string prefix_inherited_history(ConversationHost& host, std::string text) {
  return host.with_recorder([&](std::optional<HistoryRecorder>& recorder) {
    if (!recorder || !recorder->meta().context) return std::move(text);
    return *recorder->meta().context +
           "\n\nThe context above is inherited history. Continue the current conversation described below.\n\n" + text;
  });
}

std::optional<std::string> connect_in_progress_message(const ConversationHost& host) {
  auto card = host.read_connect_card();
  if (!card) return std::nullopt;
  // Ready, Review and Failed no longer need waiting for, so a new request may go ahead; every
  // other step yields the message.
  if (std::holds_alternative<protocol::offer_step::Ready>(card->step) ||
      std::holds_alternative<protocol::offer_step::Review>(card->step) ||
      std::holds_alternative<protocol::offer_step::Failed>(card->step))
    return std::nullopt;
  return "Connecting " + card->label +
         " is under way in this conversation. Wait for its message rather than asking again.";
}

Result<void> check_folder_change_allowed(const HostTurnState& turn) {
  if (!tool_call_terminal_jobs(turn.frames).empty() || !turn.async_tasks.empty())
    return base::fail(base::ErrorKind::other, "Wait for background work to finish before changing folder");
  return {};
}

// Replays the status updates in file order. Lines of another kind, broken JSON, missing fields,
// negative times and unknown statuses are skipped one by one, so a damaged line costs only its own
// update.
protocol::TimingState restore_timing_from_history(std::string_view history_text) {
  protocol::TimingState timing;
  HistoryLines lines(history_text);
  std::string line;
  while (auto more = lines.next(line)) {
    if (!*more) break;
    if (quick_update_kind(line) != "olva:timing_status") continue;
    auto parsed = base::json::parse(line);
    if (!parsed || !parsed->is_object()) continue;
    const auto* ts = parsed->find("ts_ms");
    const auto* event = parsed->find("event");
    const auto* inner = event && event->is_object() ? event->find("event") : nullptr;
    const auto* update = inner && inner->is_object() ? inner->find("update") : nullptr;
    const auto* status = update && update->is_object() ? update->find("status") : nullptr;
    if (!ts || !status) continue;
    std::uint64_t at = 0;
    if (ts->is_u64())
      at = ts->as_u64();
    else if (ts->is_i64() && ts->as_i64() >= 0)
      at = static_cast<std::uint64_t>(ts->as_i64());
    else
      continue;
    auto read = base::json::read<protocol::ConversationStatus>(*status);
    if (!read) continue;
    // The interval is closed while timing still holds the previous status, and only then is the
    // new one stored. With working at 1000 and idle at 4000, the call for 4000 sees working, so
    // that stretch is closed under the right status.
    protocol::close_interval(timing, at);
    timing.status = *read;
  }
  // Set without closing another interval, since the history gives no time for the end; whatever
  // followed the last update is not counted.
  timing.status = protocol::ConversationStatus::ended;
  return timing;
}

// The status report to the terminal.

base::async::Task<void> run_agent_status_reporter(std::weak_ptr<ConversationHost> host, std::string agent,
                                                  base::async::broadcast::Receiver<protocol::Update> updates) {
  std::optional<std::string> last_report;
  const auto report = [&]() -> std::optional<AgentStatus> {
    // The strong reference lives only for one report and is gone before the wait below, so an idle
    // reporter does not keep its host alive.
    auto strong = host.lock();
    if (!strong) return std::nullopt;
    return report_agent_status_if_changed(strong->agent_report_status(), agent, last_report);
  };
  for (;;) {
    auto status = report();
    if (!status || *status == AgentStatus::ended) break;
    auto next = co_await updates.recv();
    // Only a closed channel ends the loop. After other receive errors, such as missed updates, it
    // goes on, because each report reads the host's present status and not the content of the
    // update.
    if (!next && next.error().kind == base::async::broadcast::RecvError::Kind::closed) break;
  }
  write_status_sequence(agent_status_sequence("", std::nullopt, std::nullopt));
}

void start_agent_status_reporter(std::shared_ptr<ConversationHost> host, base::async::Executor executor) {
  if (!host || !status_reporting_enabled()) return;
  std::string agent = host->agent_id();
  // Subscribing before the task is spawned means that updates sent in between wait in the
  // receiver. The task gets a weak reference to the host, since the host owns the task set and a
  // strong one would keep both alive.
  auto updates = host->subscribe_updates();
  auto tasks = host->reporter_tasks(std::move(executor));
  tasks->spawn(run_agent_status_reporter(host, std::move(agent), std::move(updates)));
  track_agent_status_reporter(tasks);
}

}  // namespace olva::core::conversation
