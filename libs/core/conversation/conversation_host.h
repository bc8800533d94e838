#pragma once
// The record of one conversation a pane's server hosts, shared by reference among every task that
// touches it (the pane's requests, the agent's lifecycle and event pump, the watch streams, the
// share host). Each group of fields sits behind its own lock, taken only to copy or replace; no
// lock is held across a wait.
//
//   auto host = create_conversation_host(session_id, "claude", cwd, std::nullopt, std::nullopt);
//   OLVA_TRY(open_history_in_folder(*host, {.folder = history_folder_text}));
//   host->attach_agent_lifecycle(AgentLifecycle::create(executor, setup));
//
// Where one operation holds two locks it takes them in this order: turn state, then the timing
// state inside it; turn state, then conversation id, then agent; history recorder, then history
// folder; history recorder, then agent; agent-conversation override, then conversation id. The
// agent lifecycle, once attached, keeps the live agent, its transcript and the history recorder;
// the host reads and writes those through it and never holds one of its own locks while calling
// it (the lifecycle never calls back into the host).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/broadcast.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "core/conversation/agent_lifecycle.h"
#include "core/conversation/background_jobs.h"
#include "core/conversation/history_format.h"
#include "core/conversation/history_reader.h"
#include "core/conversation/history_recorder.h"
#include "core/conversation/history_search.h"
#include "core/conversation/host_utilities.h"
#include "core/conversation/status_report.h"
#include "core/pane/protocol/frame.h"
#include "core/pane/protocol/timing_state.h"
#include "core/pane/protocol/update.h"

namespace olva::core::conversation {

/// An agent setting in (kind, value) lists.
enum class SettingKind : std::uint8_t { model = 0, effort = 1, mode = 2 };
using AgentSetting = std::pair<SettingKind, std::string>;

/// The summaries of a history folder's conversations, shared by the listings that read it.
struct SharedSummaries {
  std::mutex lock;
  std::map<std::string, std::pair<EntryStamp, ConversationListing>> by_id;
};

/// Where a conversation's history is kept.
struct HistoryFolderHandle {
  std::string folder;
  /// Set by the turn logic once the folder was listed for this conversation.
  bool listed = false;
  std::shared_ptr<SharedSummaries> summaries = std::make_shared<SharedSummaries>();
};

/// The chat's folder and the machine it is on.
struct HostFolder {
  std::filesystem::path folder;
  /// Set while a change of folder is under way.
  bool changing = false;
  std::optional<std::string> machine;
};

/// The agent as the host names it until an agent lifecycle is attached.
struct HostAgent {
  std::string agent;
  std::string acp_session_id;
  std::optional<std::string> connection;
  std::optional<std::string> requested_agent;
  std::uint64_t starts = 0;
  bool loaded = false;
};

/// A private chat that waits for its agent (and model, when it names one).
struct PrivateChatRequest {
  std::string agent;
  std::string model;
};

/// The conversation's turn state as far as the host's record, creation, opening and adoption use
/// it; the turns, the queue and the locked state groups extend it.
struct HostTurnState {
  std::vector<pane::protocol::Frame> frames;
  std::string title;
  std::vector<NativeSession> native_sessions;
  std::vector<AsyncTask> async_tasks;
  std::vector<ProcessGroup> process_groups;
  /// Given to the next agent session as context.
  std::optional<std::string> replay_context;
  /// The saved conversation's settings, kept while agent and connection still match it.
  std::optional<SessionMeta> carried_meta;
  /// The agent of an adopted conversation that another agent now continues.
  std::optional<std::string> other_agent;
  /// Requests that wait for the person, newest last.
  std::vector<pane::protocol::PermissionRequest> waiting;
  /// The person's shell runs, in the form clients receive them.
  std::vector<pane::protocol::Run> runs;
  std::optional<PrivateChatRequest> private_request;
  bool is_private = false;
  bool restarting = false;
  bool adopted = false;
  /// None before a status was first set.
  std::optional<Status> status = Status::starting;

  /// The timing state, behind a lock of its own (taken after the turn state's).
  std::mutex timing_lock;
  pane::protocol::TimingState timing;
};

/// What a share of the conversation needs.
struct ShareSource {
  std::string conversation_id;
  std::string label;
  std::optional<std::string> history_folder;
};

class ConversationHost : public std::enable_shared_from_this<ConversationHost> {
 public:
  /// Made by create_conversation_host, which draws the conversation id.
  ConversationHost(std::string conversation_id, std::string session_id, std::string agent, std::filesystem::path folder,
                   std::optional<std::string> connection, std::optional<std::string> machine);
  ConversationHost(const ConversationHost&) = delete;
  ConversationHost& operator=(const ConversationHost&) = delete;
  ~ConversationHost();

  // The record's groups; each accessor runs `fn` under the group's own lock.
  template <class F>
  auto with_turn_state(F&& fn) {
    std::lock_guard lock(turn_mutex_);
    return fn(turn_);
  }
  /// The recorder, none once it stopped. With an agent lifecycle attached it is the lifecycle's.
  template <class F>
  auto with_recorder(F&& fn) {
    std::unique_lock lock(recorder_mutex_);
    if (auto lifecycle = agent_lifecycle()) {
      lock.unlock();
      return lifecycle->with_history(std::forward<F>(fn));
    }
    return fn(recorder_);
  }
  template <class F>
  auto with_history_folder(F&& fn) {
    std::lock_guard lock(history_folder_mutex_);
    return fn(history_folder_);
  }

  const std::string& session_id() const { return session_id_; }
  const std::optional<std::string>& launch_connection() const { return launch_connection_; }
  const AppControlRelay& app_control_relay() const { return relay_; }

  std::string current_conversation_id() const;
  void set_conversation_id(std::string id);
  /// The agent id, the agent protocol session id and the connection (the lifecycle's once attached).
  std::string agent_id() const;
  std::string acp_session_id() const;
  std::optional<std::string> agent_connection() const;
  /// Replaces the connection; an empty text is stored as none.
  void set_agent_connection(std::optional<std::string> connection);
  HostFolder folder() const;
  bool is_private() const;

  /// The override when set, else the conversation id: what agents receive as `OLVA_CONVERSATION`.
  std::string agent_conversation_id() const;
  void set_agent_conversation_override(std::optional<std::string> id);
  std::shared_ptr<ConversationHost> side_conversation_host() const;
  /// A host never refers to itself: setting itself as its side conversation is ignored.
  void set_side_conversation_host(std::shared_ptr<ConversationHost> side);
  void set_remembered_picks_file(std::optional<std::filesystem::path> path);
  std::optional<std::filesystem::path> remembered_picks_file() const;
  /// Offers the model of the list to a private chat request that waits for this agent, then
  /// replaces the requested settings.
  void set_requested_agent_settings(std::vector<AgentSetting> settings);
  /// Makes the conversation private when a private chat request waits for exactly this agent (and
  /// model, when the request names one).
  void offer_model_to_private_request(const std::string& agent, const std::optional<std::string>& model);
  std::vector<AgentSetting> requested_settings() const;
  std::vector<AgentSetting> carried_settings() const;
  void set_carried_settings(std::vector<AgentSetting> settings);
  /// A value put into the slot is handed out once; a slot never set stays distinct from an empty one.
  void put_screen_handoff(std::string value);
  std::optional<std::string> take_screen_handoff();
  /// The card a connection in progress shows, none when there is none.
  void set_connect_card(std::optional<pane::protocol::ConnectionOffer> card);
  std::optional<pane::protocol::ConnectionOffer> read_connect_card() const;

  /// The updates every client of the conversation receives from now on (the lifecycle's once one
  /// is attached).
  base::async::broadcast::Receiver<pane::protocol::Update> subscribe_updates() const;
  /// Sends an update to every subscribed client; without one nothing is sent.
  void publish(pane::protocol::Update update) const;

  /// Joins the agent's lifecycle to the record: the recorder moves to it and from then on the
  /// agent, its transcript, its status and the updates are the lifecycle's.
  void attach_agent_lifecycle(std::shared_ptr<AgentLifecycle> lifecycle);
  std::shared_ptr<AgentLifecycle> agent_lifecycle() const;

  /// The transcript as clients see it now.
  std::vector<pane::protocol::Frame> transcript() const;
  /// The status, the newest waiting request's text when that made it blocked, and the outcome of
  /// the newest turn end.
  AgentStatusReading agent_report_status() const;
  /// The timing report as of `now_ms`.
  pane::protocol::TimingReport timing_report_at(std::uint64_t now_ms);

  /// The host's reporter task set, made on first use (it ends with the host).
  std::shared_ptr<base::async::TaskSet> reporter_tasks(base::async::Executor executor);

 private:
  const std::string session_id_;
  const std::optional<std::string> launch_connection_;
  const AppControlRelay relay_;
  /// Sending is safe from any thread; publishing does not change the record.
  mutable base::async::broadcast::Sender<pane::protocol::Update> update_sender_;

  mutable std::mutex connect_card_mutex_;
  std::optional<pane::protocol::ConnectionOffer> connect_card_;
  mutable std::mutex folder_mutex_;
  HostFolder folder_;
  mutable std::mutex agent_mutex_;
  HostAgent agent_;
  mutable std::mutex turn_mutex_;
  HostTurnState turn_;
  mutable std::mutex recorder_mutex_;
  std::optional<HistoryRecorder> recorder_;
  mutable std::mutex conversation_id_mutex_;
  std::string conversation_id_;
  mutable std::mutex history_folder_mutex_;
  std::optional<HistoryFolderHandle> history_folder_;
  mutable std::mutex picks_mutex_;
  std::optional<std::filesystem::path> remembered_picks_file_;
  mutable std::mutex requested_mutex_;
  std::vector<AgentSetting> requested_settings_;
  mutable std::mutex carried_mutex_;
  std::vector<AgentSetting> carried_settings_;
  mutable std::mutex side_mutex_;
  std::shared_ptr<ConversationHost> side_;
  mutable std::mutex handoff_mutex_;
  /// Never set: none; set: a value or empty.
  std::optional<std::optional<std::string>> screen_handoff_;
  mutable std::mutex override_mutex_;
  std::optional<std::string> agent_conversation_override_;
  mutable std::mutex lifecycle_mutex_;
  std::shared_ptr<AgentLifecycle> lifecycle_;
  std::mutex reporter_mutex_;
  /// Declared last: its task ends before the groups it reads.
  std::shared_ptr<base::async::TaskSet> reporter_;

};

/// A new host: a memory recorder naming the session, folder and agent, status Starting, the app's
/// standing note as replay context and a random 16-digit conversation id. Cannot fail.
std::shared_ptr<ConversationHost> create_conversation_host(std::string session_id, std::string agent,
                                                           std::filesystem::path folder,
                                                           std::optional<std::string> connection,
                                                           std::optional<std::string> machine);

/// Points the host at `<folder>/<conversation id>.jsonl` with a fresh recorder; an existing file
/// is a resumed conversation whose timing is read back first. A failure leaves recording as it was.
Result<void> open_history_in_folder(ConversationHost& host, const HistoryFolderHandle& folder);

/// Takes over a saved conversation under `conversation_id`: records its settings, carries over what
/// fits the host's agent, installs transcript, title and replay context and tells the clients.
/// A failure to record only stops the history.
void adopt_saved_conversation(ConversationHost& host, std::string conversation_id, ConversationTranscript saved);

/// A finished host (status Ended, no agent) around a saved conversation, for the share host.
std::shared_ptr<ConversationHost> host_shared_conversation(std::string session_id, std::string conversation_id,
                                                           ConversationTranscript saved);

/// Keeps the history in `<folder>/<conversation id>.jsonl` (saving a memory history there, or
/// flushing one already there); gives the conversation id.
Result<std::string> keep_history_in_folder(ConversationHost& host, const std::string& folder);

/// The absolute path of the conversation's history file in the host's history folder, when it is
/// a file there.
std::optional<std::filesystem::path> locate_saved_conversation(ConversationHost& host);

/// The conversation id, the label (the title, else the agent's name) and the history folder.
ShareSource conversation_share_source(ConversationHost& host);

/// The inherited context of the recorder's settings in front of `text`, or `text` unchanged.
std::string prefix_inherited_history(ConversationHost& host, std::string text);

/// The answer while a Connect card is still working, none otherwise.
std::optional<std::string> connect_in_progress_message(const ConversationHost& host);

/// Refuses a change of folder while the conversation has background work (the caller holds the
/// turn state).
Result<void> check_folder_change_allowed(const HostTurnState& turn);

/// The turn-timing state replayed from a history's timing updates, its status Ended.
pane::protocol::TimingState restore_timing_from_history(std::string_view history_text);

/// Starts the reporter that tells the terminal what the host's agent is doing, when reporting is
/// on (nothing otherwise); its task belongs to the host and is listed for stop_agent_status_reporters.
void start_agent_status_reporter(std::shared_ptr<ConversationHost> host, base::async::Executor executor);
/// The reporter's loop: a report at start and after each update, the clear sequence once the
/// agent ended, its updates closed or the host is gone.
base::async::Task<void> run_agent_status_reporter(std::weak_ptr<ConversationHost> host, std::string agent,
                                                  base::async::broadcast::Receiver<pane::protocol::Update> updates);

}  // namespace olva::core::conversation
