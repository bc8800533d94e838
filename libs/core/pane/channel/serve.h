#pragma once
// The pane server: claiming a pane's endpoint (recovering one an ended server left behind), the
// accept loop with one task per connection, the per-connection request loop and its writer.
//
//   auto listener = bind_pane_endpoint(panes_dir() / session / (id + ".sock"));
//   co_await run_pane_server(std::move(*listener), handler);   // returns only when accepting fails

#include <filesystem>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/mpsc.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/async/watch.h"
#include "base/result.h"
#include "core/pane/channel/connection_requests.h"
#include "core/pane/channel/ipc.h"
#include "core/pane/protocol/records.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response.h"
#include "core/pane/protocol/routing.h"

namespace olva::core::pane {

/// Answers a connection may have waiting for a slow reader; past this the reader is dropped.
inline constexpr std::size_t kOutgoingLimit = 4096;

/// The sending side of one connection's outgoing queue. Never waits: a full queue means the
/// client stopped reading, and the connection is cut instead of buffering without end.
class Outgoing {
 public:
  struct Link;
  Outgoing(base::async::mpsc::Sender<protocol::Response> sender, std::shared_ptr<Link> link);
  /// Queues an answer; false when the connection is gone (or was just dropped for lagging).
  bool send(protocol::Response response);
  /// A sender on a queue that belongs to no socket (in-process panes and tests): overflowing it
  /// only fails the send.
  static Outgoing for_queue(base::async::mpsc::Sender<protocol::Response> sender);
  /// The queue itself, for a background stream that must learn when the connection has gone.
  const base::async::mpsc::Sender<protocol::Response>& queue() const { return sender_; }

 private:
  base::async::mpsc::Sender<protocol::Response> sender_;
  std::shared_ptr<Link> link_;
};

/// The one background task a connection may have (a presence forwarder, a pane state stream):
/// starting one stops the one before. Used only from the connection's own task.
class WatchSlot {
 public:
  explicit WatchSlot(base::async::Executor ex);
  ~WatchSlot();
  WatchSlot(const WatchSlot&) = delete;
  WatchSlot& operator=(const WatchSlot&) = delete;

  /// Stops the task in the slot, if any, and waits until it has ended.
  base::async::Task<void> stop();
  /// Starts `task` in the slot; call stop() first when the slot may be busy.
  void start(base::async::Task<void> task);
  /// Stops whatever runs and starts `task` in its place.
  base::async::Task<void> replace(base::async::Task<void> task);
  bool busy() const { return state_ != nullptr; }

 private:
  struct State;
  base::async::Executor ex_;
  std::unique_ptr<State> state_;
};

/// Uploaded attachments of one connection: attachment id to the temporary folder that holds the
/// file. A folder is deleted when its entry is dropped, unless it was kept.
class UploadTable {
 public:
  UploadTable() = default;
  ~UploadTable();
  UploadTable(const UploadTable&) = delete;
  UploadTable& operator=(const UploadTable&) = delete;

  /// Takes charge of `folder` under `id` (a folder already there under that id is deleted).
  void insert(std::string id, std::filesystem::path folder);
  /// Forgets the entry and leaves its folder on disk; false when there was none.
  bool keep(const std::string& id);
  /// Drops the entry and deletes its folder.
  void drop(const std::string& id);
  bool contains(const std::string& id) const { return entries_.contains(id); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::filesystem::path> entries_;
};

/// Keeps on disk, and forgets, the uploads a handled request named; ids without an entry are skipped.
void keep_request_attachments(UploadTable& uploads, const std::vector<std::string>& ids);

/// The ids of the uploaded files a `prompt`, `send_now` or `btw_prompt` names (its file
/// attachments); empty for every other request.
std::vector<std::string> request_attachment_ids(const protocol::Request& request);

/// What a kind handler keeps per connection (a files pane's view of its tree, say).
struct ConnectionState {
  virtual ~ConnectionState() = default;
};

/// The process at the other end of a local connection, as the kernel reports it.
struct PeerIdentity {
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
};

/// The peer of a connected local stream when the kernel names one running as our own uid (the
/// check the pane endpoints make); none otherwise.
std::optional<PeerIdentity> checked_local_peer(IpcStream& stream);

/// One client connection as a kind handler sees it.
struct PaneConnection {
  Outgoing out;
  WatchSlot& watch;
  UploadTable& uploads;
  /// Made by the handler's open_connection(); null when the kind keeps nothing.
  ConnectionState* kind_state = nullptr;
  /// Who is connected, as the server checked it; none when the stream names no peer of ours.
  std::optional<PeerIdentity> peer;
};

/// A file preview a connection asks of a files pane, in one form whichever request asked:
/// `preview_file` (a path, or none to clear), `load_file_preview` (full) or `preview_note_link`.
struct PreviewAsk {
  std::optional<std::string> path;
  std::optional<std::uint64_t> restore_at;
  std::optional<protocol::request::PreviewNoteLink> note_link;
  bool full = false;
};

/// The preview requests brought to their one form; none for any other request.
std::optional<PreviewAsk> preview_ask_of(const protocol::Request& request);

/// What a pane kind's handling of one request gives: nothing (it answered through the connection),
/// or the failure whose text (`to_string()`) the `error` answer carries: invalid_input for a request
/// the kind refuses, the failing step's own kind otherwise.
using Handled = base::Result<void>;

/// The pane's own requests: what a pane kind does with the requests routed to it. It answers
/// through the connection and gives a failure for an `error` answer.
class PaneRequestHandler {
 public:
  virtual ~PaneRequestHandler() = default;
  /// The state the kind keeps for a new connection.
  virtual std::unique_ptr<ConnectionState> open_connection() { return nullptr; }
  /// Serves one request; by default hands it to handle() with the connection's queue.
  virtual base::async::Task<Handled> serve(protocol::Request request, PaneConnection& connection);
  /// The simple form for kinds that only answer: by default refuses every request.
  virtual base::async::Task<Handled> handle(protocol::Request request, Outgoing out);
  /// Hands the kind the server's own task set, for work a request starts that outlives the
  /// request and its connection but not the server. Called once, before the first connection.
  virtual void start_background(base::async::TaskSet& tasks) { (void)tasks; }

  // What the connection's own requests need of the pane's kind.
  /// The folder a chat pane's content previews and uploads belong to; none for other kinds, and
  /// for a chat whose conversation is not known here.
  virtual std::optional<std::filesystem::path> content_folder() { return std::nullopt; }
  /// A files pane's preview: one answer, `files` with the new state or `error`.
  virtual base::async::Task<protocol::Response> preview_file(PreviewAsk ask, PaneConnection& connection);
  /// True for a browser pane that shows this machine's desktop (browser tools refuse it).
  virtual bool shows_desktop() const { return false; }
  /// On a files connection that watches, every request passes here first, previews included: what
  /// concerns the connection's own view of the tree is answered here (none), the rest given back.
  virtual base::async::Task<std::optional<protocol::Request>> filter_watched_files_request(
      protocol::Request request, PaneConnection& connection);
};

/// The pane a server serves: its kind, its id, and the handler of its kind (shared by clones).
/// The pane's presence registry, as the connection loop serves `read_presence`,
/// `watch_presence` and `publish_presence` with it.
class PanePresence {
 public:
  virtual ~PanePresence() = default;
  /// The presence now.
  virtual protocol::PresenceSnapshot current() = 0;
  /// The presence now, then every change.
  virtual base::async::watch::Receiver<protocol::PresenceSnapshot> watch() = 0;
  /// Records (or, without a focus, withdraws) a participant; the failure's text is the answer's.
  virtual base::Result<void> publish(const protocol::request::PublishPresence& request) = 0;
  /// Starts what keeps the pane's own record of its presence current, in `tasks`.
  virtual void start_tracking(base::async::TaskSet& tasks) { (void)tasks; }
};

/// A connection handed to the agent tool server after its "olva-tools" line: the stream, what was
/// already read past that line, the identity of the pane and the `[tools] browser_automation` setting.
struct ToolConnection {
  IpcStream stream;
  std::string buffered;
  std::string pane_identity;
  bool browser_automation = false;
};

/// The agent tool server: serves one tool connection; success, or the failure.
using AgentToolServer = std::function<base::async::Task<base::Result<void>>(ToolConnection)>;

/// The first line that turns a pane connection into a tool connection.
inline constexpr std::string_view kToolsFirstLine = "olva-tools";

struct PaneHandler {
  protocol::PaneKind kind = protocol::PaneKind::files;
  std::string id;
  std::shared_ptr<PaneRequestHandler> requests;
  /// None: the pane keeps no presence of its own (reads give the server's, publishing is refused).
  std::shared_ptr<PanePresence> presence;
  /// None: a connection that starts with "olva-tools" is refused.
  AgentToolServer tools;
  /// The `[tools] browser_automation` setting as it is now, asked at each tool connection: the
  /// command layer passes its settings in. None: off.
  std::function<bool()> browser_automation_on;
  /// The command layer's hand-over flag: set (never cleared) once a client ends the pane with
  /// `quit` saying it was replaced, even when the pane then refuses the quit; the console's
  /// top-level run keeps the process alive once it is set. None: nobody waits on it.
  std::atomic<bool>* handed_over = nullptr;
};

/// Server-wide state every connection shares: the pane's presence and its view-control channels.
struct ServerContext {
  explicit ServerContext(protocol::PresenceSnapshot initial = {});
  base::async::watch::Sender<protocol::PresenceSnapshot> presence;
  std::shared_ptr<BrowserControlHub> browser_control = std::make_shared<BrowserControlHub>();
  std::shared_ptr<AppControlHub> app_control = std::make_shared<AppControlHub>();
  std::string served_id;
  std::optional<std::string> machine;
};

/// This computer's identity: the SHA256 fingerprint of its ed25519 SSH host key, read once.
const std::optional<std::string>& this_computer_machine_identity();

/// Claims the endpoint at `path`, creating its private folder. A live server there gives the
/// address-in-use error "a olva daemon is already running"; an endpoint left by an ended server is
/// removed and claimed again. Probe, removal and bind happen under the endpoint's `.lock`.
base::async::Task<base::Result<IpcListener>> bind_pane_endpoint(std::filesystem::path path);

/// Serves the endpoint until accepting fails, and returns that failure.
base::async::Task<base::Error> run_pane_server(IpcListener listener, PaneHandler handler);

/// Serves the agent tools endpoint until accepting fails: each connection whose first line is
/// "olva-tools" goes to `tools`, with the browser automation setting `browser_automation_on` gives
/// then (none: off); any other first line ends the connection without an answer.
base::async::Task<void> serve_agent_tools(IpcListener listener, AgentToolServer tools,
                                          std::function<bool()> browser_automation_on, std::string pane_identity);

/// How long the conversation asking for a view action has to say who it is.
inline constexpr std::chrono::seconds kDescribeLimit{2};

/// The agent conversation behind pane `source`, as it describes itself within `kDescribeLimit`;
/// none when it does not answer in time or is no conversation (the action goes on regardless).
base::async::Task<std::optional<protocol::PresenceActor>> describe_view_source(std::string source);

/// Serves one stream that is already open as a pane connection.
base::async::Task<base::Result<void>> serve_pane_stream(IpcStream stream, PaneHandler handler);

/// The request loop of one connection; success when the client closed it.
base::async::Task<base::Result<void>> dispatch_pane_request(PaneHandler handler, IpcStream stream,
                                                            std::shared_ptr<ServerContext> context,
                                                            bool tools_allowed);

/// The whole pane server for the console program: claims `endpoint` and serves `handler` there
/// until accepting fails. Blocks the calling thread; gives the failure that ended it.
base::Result<void> serve_pane(const std::filesystem::path& endpoint, PaneHandler handler);

/// The id this console process counts as: "local-<pid>" when `OLVA_PANE_ID` or `OLVA_CONVERSATION`
/// is set (a nested console) or when no pane terminal names one, else the pane terminal's id.
std::string pane_identity_from_env();

}  // namespace olva::core::pane
