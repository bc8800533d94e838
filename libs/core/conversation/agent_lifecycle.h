#pragma once
// The pane's agent as the conversation host keeps it: starting it (in the background when the
// pane opens, or again on a person's retry), changing its agent, account or folder behind one
// gate, putting every started agent in place under a new generation, and pumping its events so
// that an event of a replaced agent never touches the conversation.
//
//   auto host = AgentLifecycle::create(executor, {.agent = "claude", .folder = {cwd}});
//   auto updates = host->subscribe();            // Update values for the pane's clients
//   host->start_agent_in_background("claude");   // SetupRequired when the start fails
//   co_await host->retry_agent(std::nullopt);    // the pane request `retry_agent`
//
// Each group of state has its own lock, taken only for sections that do not wait. Where two nest
// the order is: conversation state, then agent identity, then folder. Launching the agent, the
// only long wait, happens with no lock held; the change mark set under the conversation state
// lock keeps two changes (or two retries) from both launching.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/broadcast.h"
#include "base/async/mpsc.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "core/acp/agent_start.h"
#include "core/agents/connections.h"
#include "core/conversation/agent_option.h"
#include "core/conversation/history_format.h"
#include "core/conversation/history_recorder.h"
#include "core/conversation/status_report.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/update.h"

namespace olva::core::conversation {

namespace protocol = pane::protocol;

/// The pane's working folder: here, or (for an agent on another machine) the folder there.
struct FolderRecord {
  std::filesystem::path path;
  std::optional<std::string> remote_folder;
};

/// The agent that runs in the pane now. Its connection task ends, and the agent with it, once the
/// last copy is dropped.
struct LiveAgent {
  std::string session_id;
  std::optional<std::string> machine;
  std::optional<std::string> remote_folder;
  acp::CommandSender commands;
  bool loaded = false;
  bool can_fork = false;
  std::shared_ptr<base::async::TaskSet> connection;
};

/// How the conversation state outlives the agent being replaced.
struct StartMode {
  /// A (re)start of the pane's agent: the state stays.
  struct Keep {};
  /// An agent, account or folder change: the turn state is made anew; the transcript, queue and
  /// saved sessions stay; `context` is the hand-over text for the new agent.
  struct Replace {
    std::vector<protocol::Attachment> attachments;
    std::optional<std::string> context;
  };
  /// As Replace, after a rewind: the saved sessions and queue marks start anew too.
  struct Reset {
    std::optional<std::string> context;
  };
  std::variant<Keep, Replace, Reset> value;
};

/// The error of the host's agent routines, shown through to_string().
struct ConversationError {
  struct NoSessionNamed {
    std::string agent;
  };
  /// A message shown unchanged (refusals).
  struct Message {
    std::string text;
  };
  struct StillStarting {};
  struct Agent {
    acp::AgentStartError error;
  };
  std::variant<NoSessionNamed, Message, StillStarting, Agent> value;

  static ConversationError message(std::string text) { return {Message{std::move(text)}}; }
  /// "no session named {}", the message, "the agent is still starting", or the agent error's text.
  std::string to_string() const;
};

template <class T = void>
using ConversationResult = std::expected<T, ConversationError>;

/// What a prompt left behind when its turn was cut: its text and attachments.
struct InterruptedInput {
  std::string text;
  std::vector<protocol::Attachment> attachments;
};

/// The agent identity, behind its own lock.
struct AgentIdentity {
  std::string agent;
  std::string session_id;
  std::optional<std::string> connection;
  std::optional<LiveAgent> live;
  /// Raised by every install; events of an older generation are dropped.
  std::uint64_t generation = 0;
  /// Set once the kept picks were applied to the running agent; every install clears it.
  bool saved_defaults = false;
};

/// The part of the conversation state the agent's lifecycle reads and writes; the host's turns,
/// queue and history keep the rest beside it.
struct AgentTurnState {
  std::vector<protocol::Frame> transcript;
  /// None until a status is first set (reported as Idle).
  std::optional<AgentStatus> status;
  bool restarting = false;
  bool change_in_progress = false;
  bool queue_paused = false;
  bool stopped_for_pick = false;
  bool private_chat = false;
  bool agent_started_turn = false;
  std::optional<protocol::AgentFailure> shown_failure;
  std::vector<protocol::PermissionRequest> waiting_permissions;
  /// Choices waiting until the agent is free: session option ids, "olva:agent", "olva:connection",
  /// "olva:folder".
  std::map<std::string, std::string> pending_picks;
  std::map<std::string, std::string> settings_in_flight;
  std::vector<NativeSession> saved_sessions;
  std::vector<protocol::BackgroundJob> jobs;
  std::optional<std::string> catch_up;
  std::optional<std::string> agent_notes;
  std::optional<InterruptedInput> interrupted;
  std::vector<protocol::SessionOption> options;
  /// How many prompts wait in the queue (the host's queue keeps them).
  std::size_t queued_messages = 0;
  /// The agent the conversation had when the pane's face opened it.
  std::optional<std::string> previous_agent;
};

/// Starts an agent program: (session start, command line, local folder, conversation id, machine,
/// folder there). The default is acp::start_agent.
using AgentLauncher = std::function<base::async::Task<std::expected<acp::RunningAgent, acp::AgentStartError>>(
    acp::SessionStart, std::string, std::string, std::optional<std::string>, std::optional<std::string>,
    std::optional<std::string>)>;

/// What the saved-account watch learns of an agent's own account on the machine: the account it
/// is signed in with, or none (not signed in, no check for it, or the check failed).
using AccountCheck = std::function<base::async::Task<std::optional<AccountIdentity>>(std::string agent,
                                                                                     std::optional<std::string> machine)>;
/// The machine's saved agent connections, or the failure's text.
using ConnectionsReader =
    std::function<base::async::Task<base::Result<std::vector<agents::Connection>>>(std::optional<std::string> machine)>;

class AgentLifecycle;

/// One value an install review asks for; a field with sub-fields is one credential of several values.
struct ReviewField {
  std::string name;
  std::string label;
  std::optional<std::vector<std::string>> subfields;
};

/// A prepared install review: the plan (opaque here), the organization it names, the fields the
/// person must fill, what it installs, and the lines shown.
struct AppReview {
  base::json::Value plan;
  std::optional<std::string> organization;
  std::vector<ReviewField> fields;
  std::string subject;
  std::vector<std::string> lines;
};

/// What an agent account card does: sign in, save an API key, or sign out.
enum class SignInMode { sign_in, api_key, sign_out };

/// The card in the pane's one card slot.
struct OfferCard {
  protocol::ConnectionOffer offer;
  protocol::ConnectionIntent intent;
  std::optional<AppReview> review;
  /// Where the person's later answers reach the running task.
  std::optional<base::async::mpsc::Sender<std::string>> answers;
  /// The task working for the card; dropping the handle does not stop it.
  std::shared_ptr<base::async::TaskSet> task;
  /// An agent account card whose task runs, and whether it signs out.
  bool running = false;
  bool signing_out = false;
};

/// The work behind the cards, done by other parts of the system; one not given fails on the card
/// with the sentence that it is not available here. A failure's message is what the card shows.
struct CardServices {
  using Answers = base::async::mpsc::Receiver<std::string>;
  /// Makes the connection a Connect card asks for; shows its steps through set_offer_step.
  std::function<base::async::Task<base::Result<protocol::ConnectionStatus>>(
      std::weak_ptr<AgentLifecycle> host, std::uint64_t card, protocol::connection_intent::Account intent, Answers answers,
      bool keys)>
      connect;
  /// Prepares an install review.
  std::function<base::async::Task<base::Result<AppReview>>(protocol::connection_intent::App intent)> review;
  /// Installs a reviewed plan with the field values.
  std::function<base::async::Task<base::Result<void>>(AppReview review,
                                                                     std::map<std::string, std::string> values)>
      install;
  /// Stores a secret's value in the organization's vault.
  std::function<base::async::Task<base::Result<void>>(std::string organization, std::string name,
                                                                     std::string value)>
      store_secret;
  /// Signs the agent in, saves its key or signs it out on the machine (none: the real operations).
  std::function<base::async::Task<base::Result<void>>(
      SignInMode mode, std::string agent, std::optional<std::string> connection, std::optional<std::string> machine,
      std::weak_ptr<AgentLifecycle> host, std::uint64_t card, Answers answers, bool sign_in_requested)>
      agent_account;
  /// The machine's saved connections, for a sign-in under one (none: the host's own reader).
  ConnectionsReader read_connections;
  /// The limits of the agent account operations.
  std::chrono::milliseconds sign_out_limit{20'000};
  std::chrono::milliseconds sign_in_limit{300'000};
};

/// The refusal texts of the change gate.
inline constexpr std::string_view kRestartingPane = "Olva is restarting this pane. Try again once it reconnects.";
inline constexpr std::string_view kChangeUnderWay = "Wait for the account or agent change to finish";
inline constexpr std::string_view kBusyForSwitch = "Wait for the current turn and settings to finish before switching";
inline constexpr std::string_view kStopTurnFirst = "Stop the current turn before restarting the agent.";
inline constexpr std::string_view kChangeFailedClosed =
    "The account or agent change failed and the previous agent is not running";

class AgentLifecycle : public std::enable_shared_from_this<AgentLifecycle> {
 public:
  struct Setup {
    std::string agent;
    std::optional<std::string> connection;
    /// The machine the agent runs on; none: this computer. Fixed for the host's life.
    std::optional<std::string> machine;
    FolderRecord folder;
    std::string conversation_id;
    /// The user's settings file, for custom agents (none: the standard path).
    std::optional<std::filesystem::path> settings_file;
    /// None: acp::start_agent.
    AgentLauncher launch;
    /// `remembered.json`, where the account picked per folder is kept; none keeps nothing.
    std::optional<std::filesystem::path> remembered;
    /// The watches: how the saved connections are read (none: this computer's file; another
    /// machine's cannot be read yet), how an agent's own account is checked (none: no check), and
    /// how often each looks.
    ConnectionsReader read_connections;
    AccountCheck check_account;
    std::chrono::milliseconds accounts_interval{30'000};
    std::chrono::milliseconds options_interval{5'000};
    CardServices cards;
    /// Whether this computer has a usable signed-in account, which the managed agent "olva-ai"
    /// needs here (none: not asked).
    std::function<bool()> olva_ai_signed_in;
    /// Reads the managed agent's model catalogue (on the machine when there is one), after waiting
    /// until the service answers; none: the catalogue watch reads nothing.
    std::function<base::async::Task<ManagedCatalogue>(std::optional<std::string> machine)> read_catalogue;
    std::chrono::milliseconds catalogue_interval{60'000};
  };

  /// A host whose tasks run on `executor`.
  static std::shared_ptr<AgentLifecycle> create(base::async::Executor executor, Setup setup);
  ~AgentLifecycle();
  AgentLifecycle(const AgentLifecycle&) = delete;
  AgentLifecycle& operator=(const AgentLifecycle&) = delete;

  /// The updates every client of the pane receives from now on.
  base::async::broadcast::Receiver<protocol::Update> subscribe() const;

  // Starting and stopping.
  /// Starts the agent for `agent_text` in a background task (replacing, and cancelling, a start
  /// still under way); a failure becomes the shown failure with the status Ended.
  void start_agent_in_background(std::string agent_text);
  /// Cancels a start under way, then asks the running agent to stop (8 seconds at most).
  base::async::Task<base::Result<void>> stop_pane_agent();
  /// Launches the pane's agent (`agent` none: the current one) under the account that fits it and
  /// installs it with Keep.
  base::async::Task<ConversationResult<>> start_pane_agent(std::optional<std::string> agent);
  /// The `retry_agent` request: refused while a turn runs; the same agent is started again in
  /// place; another agent (or one that never started) goes through a change.
  base::async::Task<ConversationResult<>> retry_agent(std::optional<std::string> agent);

  // Changes behind the gate.
  /// The agent change (`set_agent`, the "olva:agent" option): never fails towards the caller;
  /// refusals reach the clients as notices.
  void change_agent(const std::string& agent_text);
  /// The folder change (`set_folder`, already resolved): a refusal, or success once the change
  /// started or waits as a pick.
  ConversationResult<> change_folder(const std::string& folder);
  /// The account choice ("olva:connection"; the empty id: the agent's own account): refused when
  /// the id is not saved for the agent, else started, kept as a pick, or nothing to do.
  ConversationResult<> set_agent_connection(const std::string& id);
  /// Moves the pane to another agent, account and folder: launches the agent, resuming its own
  /// saved session when one still fits, and installs it with Replace and the hand-over text.
  base::async::Task<ConversationResult<>> run_agent_change(std::string agent_text, std::optional<std::string> connection,
                                                           std::optional<std::string> folder);

  /// A rewind's restart: drops the running agent under a new generation that no event of it
  /// reaches, and starts the pane's agent again on a new session, installed with Reset and
  /// `context`, unless another install or rewind came first. A failed start becomes the shown
  /// failure.
  void restart_after_rewind(std::optional<std::string> context);

  /// Puts a started agent in place: new generation, identity, state by `mode`, the Agent, Status
  /// and Options updates, notices, saved sessions, the waiting events, then the event pump.
  void install_started_agent(std::string agent, std::optional<std::string> connection,
                             std::optional<FolderRecord> folder, acp::RunningAgent started, StartMode mode);

  /// Starts the watches of saved accounts and of the session options; they end with the host.
  void start_host_watchers();
  /// Starts the watch of the managed agent's catalogue, unless the conversation is private.
  void start_connectivity_watch();
  /// Replaces the pane's saved connections and the labels of the agents' own accounts.
  void set_saved_accounts(std::vector<agents::Connection> connections, std::map<std::string, std::string> own_labels);
  /// Replaces the managed agent's model catalogue.
  void set_managed_catalogue(ManagedCatalogue catalogue);
  /// The pane's effective options: the agent picker, the agent's own options and the folder, each
  /// showing a waiting pick as its pending value.
  std::vector<protocol::SessionOption> current_session_options();

  // Cards (the one card slot).
  /// Puts a new card into the slot ("Another connection started meanwhile. Wait for its message."
  /// over an unsettled one), records and publishes it; a card created at Planning gets its review.
  ConversationResult<> create_offer(OfferCard card);
  /// A person's answer on a card (the `offer` request); a refusal is the answer's text.
  ConversationResult<> answer_offer(const protocol::OfferAction& action);
  /// Moves the card with `id` on; nothing when another card holds the slot or the step is shown.
  void set_offer_step(std::uint64_t id, protocol::OfferStep step);
  /// Ends the card with `id` with `status`: its record, none when the slot holds another.
  std::optional<protocol::ConnectionRecord> finish_offer(std::uint64_t id, protocol::ConnectionStatus status);
  /// Ends the card and tells the agent how it ended, with its next turn.
  void finish_offer_and_tell_agent(std::uint64_t id, protocol::ConnectionStatus status);
  /// A copy of the card in the slot.
  std::optional<OfferCard> current_offer() const;
  /// Appends a note the agent receives with its next turn.
  void add_agent_note(const std::string& text);
  /// Starts an agent account sign-in, key entry or sign-out card (`reuse_id`: keep `card_id`).
  ConversationResult<> begin_agent_sign_in(const std::string& agent, SignInMode mode, bool reuse_id,
                                           std::uint64_t card_id);

  /// Handles one agent event of `generation`; one of an older generation is dropped.
  void handle_agent_event(acp::SessionEvent event, std::uint64_t generation);
  /// Called, with no lock held, after each event that may have left the agent free for the next
  /// turn (the conversation's turns send their queue from it).
  void set_turn_listener(std::function<void()> listener);
  /// Publishes the status clients see and records it; only inside with_state.
  void publish_status_held() { publish_status_locked(); }
  /// Records the prompt a turn is about to send (history and transcript) before the request is
  /// answered, so an acknowledged prompt is in the history even if the process dies at once; the
  /// same record coming back from the agent's connection is then not written again. Only inside
  /// with_state.
  void record_own_prompt_held(const base::json::Value& update);

  // Reads.
  std::string current_agent() const;
  /// The machine the agent runs on; none: this computer.
  const std::optional<std::string>& machine() const { return machine_; }
  std::optional<std::string> current_connection() const;
  std::uint64_t generation() const;
  FolderRecord folder_record() const;
  /// The local folder as displayed, or the folder on the machine ("~" when none).
  std::string folder_text() const;
  /// A copy of the running agent (a new handle on its command channel), or none.
  std::optional<LiveAgent> live_agent_copy() const;
  /// The status clients see: Starting while a change runs; Blocked while a permission waits; Idle
  /// for the unset status.
  protocol::ConversationStatus reported_status() const;
  /// Runs `fn` on the conversation state under its lock.
  template <class F>
  auto with_state(F&& fn) {
    std::lock_guard lock(state_mutex_);
    return fn(state_);
  }
  /// The conversation's history from now on (none: no history is kept). A write that fails stops
  /// the history ("history stopped: ..."), never the chat.
  void set_history(std::optional<HistoryRecorder> recorder);
  /// Runs `fn` on the history recorder (none when there is none) under its lock.
  template <class F>
  auto with_history(F&& fn) {
    std::lock_guard lock(history_mutex_);
    return fn(history_);
  }
  /// Replaces the path of the remembered record (none: nothing is kept or read).
  void set_remembered_path(std::optional<std::filesystem::path> path);
  /// Sends an update to every client; nobody listening drops it.
  void publish(protocol::Update update);

 private:
  AgentLifecycle(base::async::Executor executor, Setup setup);

  // Called with the conversation state lock held.
  ConversationResult<> begin_change_locked();
  void publish_status_locked();
  void record_pending_pick_locked(const std::string& key, const std::string& value);
  void record_native_session_locked();
  /// Writes through the recorder; a failure stops the history.
  template <class F>
  void write_history(F&& write);
  void apply_update_locked(const base::json::Value& update);
  /// Closes, as failed and cut off, every tool call a cancelled turn left open.
  void record_interrupted_tool_calls_locked();
  void handle_current_event(acp::SessionEvent event);
  std::vector<protocol::SessionOption> session_options_locked() const;

  /// The command line for `agent_text` under `connection` in the pane's place.
  ConversationResult<std::string> pane_agent_command(std::string_view agent_id,
                                                     const std::optional<std::string>& connection,
                                                     const FolderRecord& folder) const;
  std::optional<std::string> account_for_agent_text(std::string_view agent_text) const;
  std::string account_label(std::string_view agent, const std::optional<std::string>& connection) const;
  std::optional<NativeSession> find_resumable_session(std::string_view agent, const std::optional<std::string>& connection,
                                                      std::string_view folder);
  void record_retry_failure(std::string_view agent, const acp::AgentStartError& error);
  /// The common end of a failed change: change mark cleared, queue paused, Closed when ended.
  void fail_change();

  static base::async::Task<void> rewind_restart_task(std::shared_ptr<AgentLifecycle> self, std::uint64_t generation,
                                                     std::optional<std::string> context);
  static base::async::Task<void> background_start_task(std::shared_ptr<AgentLifecycle> self, std::string agent_text);
  static base::async::Task<void> agent_change_task(std::shared_ptr<AgentLifecycle> self, std::string agent_text,
                                                   std::optional<std::string> folder);
  static base::async::Task<void> folder_change_task(std::shared_ptr<AgentLifecycle> self, std::string folder);
  static base::async::Task<void> account_change_task(std::shared_ptr<AgentLifecycle> self,
                                                     std::optional<std::string> connection,
                                                     std::optional<std::string> folder);
  static base::async::Task<void> saved_account_watch(std::weak_ptr<AgentLifecycle> host, std::optional<std::string> machine,
                                                     ConnectionsReader read, AccountCheck check,
                                                     std::chrono::milliseconds interval);
  static base::async::Task<void> session_options_watch(std::weak_ptr<AgentLifecycle> host,
                                                       std::chrono::milliseconds interval);
  static base::async::Task<void> catalogue_watch(
      std::weak_ptr<AgentLifecycle> host, std::optional<std::string> machine,
      std::function<base::async::Task<ManagedCatalogue>(std::optional<std::string>)> read,
      std::chrono::milliseconds interval);
  void start_account_change(std::optional<std::string> connection, std::optional<std::string> folder);
  std::vector<OfferedAgent> offered_agents() const;
  /// The sign-in the managed agent needs on this computer, when it lacks one.
  std::optional<acp::AgentStartError> olva_ai_access_problem(std::string_view agent) const;
  // Cards, with the offer lock held.
  void publish_offer_locked(const OfferCard& card);
  protocol::ConnectionRecord record_offer(const OfferCard& card, protocol::ConnectionStatus status);
  ConversationResult<> start_offer_locked(std::uint64_t id, bool keys);
  ConversationResult<> install_offer_locked(OfferCard& card, std::vector<std::string> values);
  void submit_secret_value_locked(OfferCard& card, std::string organization, std::string name, std::string value);
  void start_review_task_locked(OfferCard& card);
  std::shared_ptr<base::async::TaskSet> spawn_card_task(base::async::Task<void> task);
  static base::async::Task<void> connect_task(std::weak_ptr<AgentLifecycle> host, CardServices services, std::uint64_t id,
                                              protocol::connection_intent::Account intent, CardServices::Answers answers,
                                              bool keys);
  static base::async::Task<void> review_task(std::weak_ptr<AgentLifecycle> host, CardServices services, std::uint64_t id,
                                             std::optional<protocol::connection_intent::App> intent);
  static base::async::Task<void> install_task(std::weak_ptr<AgentLifecycle> host, CardServices services,
                                              std::uint64_t id, AppReview review, std::vector<std::string> values);
  static base::async::Task<void> secret_store_task(std::weak_ptr<AgentLifecycle> host, CardServices services,
                                                   std::uint64_t id, std::string organization, std::string name,
                                                   std::string value);
  static base::async::Task<void> agent_sign_in_task(std::weak_ptr<AgentLifecycle> host, CardServices services,
                                                    SignInMode mode, std::string agent,
                                                    std::optional<std::string> connection,
                                                    std::optional<std::string> machine, CardServices::Answers answers,
                                                    std::uint64_t id, bool sign_in_requested);
  /// Starts the change a waiting pick asks for, once the agent is free (lock held).
  void apply_pending_picks_locked();
  void start_agent_change(std::string agent_text, std::optional<std::string> folder);
  void start_folder_change(std::string folder);
  bool background_work_running_locked() const;
  static base::async::Task<void> event_pump(std::weak_ptr<AgentLifecycle> host, acp::EventReceiver events,
                                            std::uint64_t generation);

  static std::string folder_text_of(bool remote, const FolderRecord& record);

  const std::optional<std::string> machine_;
  const std::string conversation_id_;
  const std::optional<std::filesystem::path> settings_file_;
  AgentLauncher launch_;
  ConnectionsReader read_connections_;
  AccountCheck check_account_;
  const std::chrono::milliseconds accounts_interval_;
  const std::chrono::milliseconds options_interval_;
  std::function<bool()> olva_ai_signed_in_;
  std::function<base::async::Task<ManagedCatalogue>(std::optional<std::string>)> read_catalogue_;
  const std::chrono::milliseconds catalogue_interval_;
  base::async::broadcast::Sender<protocol::Update> updates_;

  mutable std::mutex state_mutex_;
  AgentTurnState state_;
  mutable std::mutex identity_mutex_;
  AgentIdentity identity_;
  mutable std::mutex folder_mutex_;
  FolderRecord folder_;
  std::mutex start_mutex_;
  std::mutex history_mutex_;
  std::optional<HistoryRecorder> history_;
  CardServices card_services_;
  base::async::Executor executor_;
  mutable std::mutex offer_mutex_;
  std::optional<OfferCard> offer_;
  /// The card tasks, kept here so that a card can drop its handle without stopping its task.
  std::mutex card_tasks_mutex_;
  std::vector<std::shared_ptr<base::async::TaskSet>> card_tasks_;
  mutable std::mutex accounts_mutex_;
  std::vector<agents::Connection> saved_connections_;
  std::map<std::string, std::string> own_labels_;
  mutable std::mutex catalogue_mutex_;
  ManagedCatalogue catalogue_;
  /// Held across the file work of keeping a pick, so one pane's updates never overlap.
  std::mutex remembered_mutex_;
  std::optional<std::filesystem::path> remembered_;
  /// Prompt records written ahead of their turn whose copy from the connection is still to come
  /// (state lock).
  std::size_t prompts_recorded_ahead_ = 0;
  std::mutex listener_mutex_;
  std::function<void()> turn_listener_;

  /// Declared last: their tasks end before the state they use. The start under way has a set of
  /// its own, so cancelling it stops nothing else.
  base::async::TaskSet tasks_;
  base::async::TaskSet start_tasks_;
};

}  // namespace olva::core::conversation
