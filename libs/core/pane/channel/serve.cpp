#include "core/pane/channel/serve.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/async/oneshot.h"
#include "base/async/timer.h"
#include "base/fs.h"
#include "base/local_endpoint.h"
#include "base/json/value.h"
#include "base/log/log.h"
#include "base/text.h"
#include "core/pane/channel/line_reader.h"
#include "core/pane/channel/link.h"
#include "core/pane/channel/terminal_pane.h"
#include "core/pane/channel/upgrade_check.h"
#include "core/pane/protocol/request_lines.h"
#include "core/pane/protocol/response_lines.h"
#include "crypto/encoding.h"
#include "crypto/primitives.h"

namespace olva::core::pane {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace proto = protocol;
using base::Error;
using base::ErrorKind;
using base::Result;
using base::async::Task;

constexpr std::string_view kLogTarget = "olva_core::pane";

// ---- outgoing queue ------------------------------------------------------------------------

/// The connection's socket as far as senders may touch it: cut it when they overflow, and write an
/// answer straight to it when nothing is queued before it.
struct Outgoing::Link {
  std::mutex mutex;
  int fd = -1;  // -1 once the connection has ended
  bool was_cut = false;
  // Set by the writer when it has taken an answer and is writing it, or has ended: no answer may
  // then pass it on the socket.
  bool writing = false;
  bool writer_ended = false;
  // Answers in the queue not yet taken by the writer; while there are any, later ones queue too.
  std::size_t queued = 0;
  // What the socket did not take of an answer written straight to it: the writer writes this in
  // place of the answer queued after it (the next one it takes).
  std::string unsent;
  // What every answer line carries, as the writer stamps it; set before the first answer and not
  // changed after, so read without the mutex.
  std::string served_id;
  std::optional<proto::PaneGreeting> greeting;

  void cut() {
    std::lock_guard lock(mutex);
    was_cut = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  bool cut_already() {
    std::lock_guard lock(mutex);
    return was_cut;
  }
  // Holding `mutex`: an answer may go straight to the socket.
  bool can_write_now() const { return fd >= 0 && greeting && !was_cut && !writing && !writer_ended && queued == 0; }
};

namespace {

/// One answer as the connection writes it: stamped with the served pane's id, in the greeting
/// envelope, and with a text that is not UTF-8 (a file name from disk, say) made safe for the wire.
std::string encode_answer(proto::Response& response, const std::string& served_id, const proto::PaneGreeting& greeting) {
  proto::set_summary_id(response, served_id);
  return proto::encode_connection_line(response, greeting);
}

}  // namespace

Outgoing::Outgoing(base::async::mpsc::Sender<proto::Response> sender, std::shared_ptr<Link> link)
    : sender_(std::move(sender)), link_(std::move(link)) {}

bool Outgoing::send(proto::Response response) {
  // Without a link (a queue of a test's own) the answer only queues.
  if (!link_) return sender_.try_send(std::move(response)).has_value();
  std::unique_lock lock(link_->mutex);
  // With nothing queued before it and nothing being written, the answer is written here and now:
  // handing it to the writer task would cost a wake-up and a turn of the event loop per answer.
  bool left_unsent = false;
  if (link_->can_write_now()) {
    lock.unlock();
    std::string line = encode_answer(response, link_->served_id, *link_->greeting);
    lock.lock();
    if (link_->can_write_now()) {
      // Never waits: what the socket cannot take now is left to the writer, before any later answer.
      ssize_t n = ::send(link_->fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(line.size())) return true;
      // A failed write is left to the writer too: it meets the same failure and ends the queue.
      if (n > 0) {
        link_->unsent = line.substr(static_cast<std::size_t>(n));
        left_unsent = true;
      }
    }
  }
  auto sent = sender_.try_send(std::move(response));
  if (sent) {
    ++link_->queued;
    return true;
  }
  if (left_unsent) link_->unsent.clear();
  lock.unlock();
  if (sent.error() == base::async::mpsc::TrySendError::full) {
    OLVA_DEBUG(kLogTarget, "client stopped reading; connection dropped");
    link_->cut();
  }
  return false;
}

Outgoing Outgoing::for_queue(base::async::mpsc::Sender<proto::Response> sender) {
  return Outgoing(std::move(sender), std::make_shared<Link>());
}

// ---- the watch slot ------------------------------------------------------------------------

struct WatchSlot::State {
  explicit State(base::async::Executor ex) : task(std::move(ex)) {}
  base::async::TaskSet task;  // holds at most the one task
};

WatchSlot::WatchSlot(base::async::Executor ex) : ex_(std::move(ex)) {}

// A task still in the slot is cancelled and waited for by its set: it may use the connection.
WatchSlot::~WatchSlot() = default;

Task<void> WatchSlot::stop() {
  if (!state_) co_return;
  auto state = std::move(state_);
  co_await state->task.shutdown();
}

void WatchSlot::start(Task<void> task) {
  state_ = std::make_unique<State>(ex_);
  state_->task.spawn(std::move(task));
}

Task<void> WatchSlot::replace(Task<void> task) {
  co_await stop();
  start(std::move(task));
}

// ---- uploads -------------------------------------------------------------------------------

namespace {
void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) OLVA_DEBUG(kLogTarget, "an upload folder could not be removed", {"path", folder.string()});
}
}  // namespace

UploadTable::~UploadTable() {
  for (auto& [id, folder] : entries_) remove_folder(folder);
}

void UploadTable::insert(std::string id, fs::path folder) {
  auto [it, fresh] = entries_.try_emplace(std::move(id), folder);
  if (!fresh && it->second != folder) {
    remove_folder(it->second);
    it->second = std::move(folder);
  }
}

bool UploadTable::keep(const std::string& id) { return entries_.erase(id) > 0; }

void UploadTable::drop(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  remove_folder(it->second);
  entries_.erase(it);
}

void keep_request_attachments(UploadTable& uploads, const std::vector<std::string>& ids) {
  for (const auto& id : ids) (void)uploads.keep(id);
}

std::vector<std::string> request_attachment_ids(const proto::Request& request) {
  std::vector<std::string> ids;
  auto collect = [&](const std::vector<proto::Attachment>& attachments) {
    for (const auto& a : attachments)
      if (auto* file = std::get_if<proto::attachment::File>(&a.content)) ids.push_back(file->path);
  };
  if (auto* p = std::get_if<proto::request::Prompt>(&request)) collect(p->attachments);
  if (auto* p = std::get_if<proto::request::SendNow>(&request)) collect(p->attachments);
  if (auto* p = std::get_if<proto::request::BtwPrompt>(&request)) collect(p->attachments);
  return ids;
}

// ---- the kind handler's defaults -----------------------------------------------------------

Task<Handled> PaneRequestHandler::serve(proto::Request request, PaneConnection& connection) {
  co_return co_await handle(std::move(request), connection.out);
}

Task<proto::Response> PaneRequestHandler::preview_file(PreviewAsk, PaneConnection&) {
  co_return proto::response::Error{"Previews require a files pane"};
}

Task<std::optional<proto::Request>> PaneRequestHandler::filter_watched_files_request(proto::Request request,
                                                                                    PaneConnection&) {
  co_return request;
}

std::optional<PreviewAsk> preview_ask_of(const proto::Request& request) {
  if (auto* p = std::get_if<proto::request::PreviewFile>(&request)) return PreviewAsk{p->path, p->restore_at, {}, false};
  if (auto* p = std::get_if<proto::request::LoadFilePreview>(&request)) return PreviewAsk{p->path, {}, {}, true};
  if (auto* p = std::get_if<proto::request::PreviewNoteLink>(&request)) return PreviewAsk{{}, {}, *p, false};
  return std::nullopt;
}

Task<Handled> PaneRequestHandler::handle(proto::Request, Outgoing) {
  co_return base::fail(ErrorKind::invalid_input, "this pane answers no requests");
}

ServerContext::ServerContext(proto::PresenceSnapshot initial)
    : presence(base::async::watch::channel(std::move(initial)).first) {}

// ---- machine identity ----------------------------------------------------------------------

namespace {

std::optional<std::string> read_host_key_fingerprint() {
  std::ifstream in("/etc/ssh/ssh_host_ed25519_key.pub");
  std::string type, blob64;
  if (!(in >> type >> blob64) || type != "ssh-ed25519") return std::nullopt;
  auto blob = crypto::base64_decode(blob64, /*padded=*/true);
  if (!blob) return std::nullopt;
  auto digest = crypto::sha256({*blob});
  return "SHA256:" + crypto::base64_encode(digest, /*pad=*/false);
}

}  // namespace

const std::optional<std::string>& this_computer_machine_identity() {
  static const std::optional<std::string> identity = read_host_key_fingerprint();
  return identity;
}

// ---- claiming an endpoint ------------------------------------------------------------------

Task<Result<IpcListener>> bind_pane_endpoint(fs::path path) {
  auto ex = co_await asio::this_coro::executor;
  if (path.has_parent_path()) {
    OLVA_CO_TRY(ensure_endpoint_folder(path.parent_path()));
  }
  // The probe, the removal of a left-over socket and the bind form one step between processes,
  // so two servers starting at once cannot both remove and claim.
  auto lock_path = base::FileLock::sibling(path);
  auto acquire = [](const fs::path& p) { return base::FileLock::acquire(p, std::chrono::seconds(5)); };
  auto lock = OLVA_CO_TRY(co_await base::async::blocking(acquire, lock_path));

  auto first = listen_ipc_endpoint(path, ex);
  if (first) co_return first;
  if (!is_address_in_use(first.error())) co_return first;

  auto probe = co_await connect_ipc_endpoint(path);
  if (probe) {
    boost::system::error_code ec;
    probe->close(ec);
    co_return std::unexpected(address_in_use_error("a olva daemon is already running"));
  }
  auto remove_stale = [](const fs::path& p) -> Result<void> {
    fs::path address = OLVA_TRY(base::pipe_name_for_path(p));
    // Only a socket nobody answers on is ours to replace; any other kind of file is someone's data.
    struct stat st{};
    if (::lstat(address.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
      return base::fail(ErrorKind::already_exists, address.string() + " exists and is not a socket; it is left as it is");
    if (::unlink(address.c_str()) != 0) return std::unexpected(base::os_error("cannot remove " + address.string()));
    if (address != p) ::unlink(p.c_str());
    return {};
  };
  OLVA_CO_TRY(co_await base::async::blocking(remove_stale, path));
  co_return listen_ipc_endpoint(path, ex);
}

// ---- the connection ------------------------------------------------------------------------

namespace {

// Unicode White_Space, for skipping blank lines.
bool is_blank(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) { ++i; continue; }
    auto rest = line.substr(i);
    static constexpr std::string_view kWide[] = {
        "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
        "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    bool matched = false;
    for (auto w : kWide) {
      if (rest.starts_with(w)) { i += w.size(); matched = true; break; }
    }
    if (!matched) return false;
  }
  return true;
}

/// Writes every queued answer as one line in the greeting envelope until the queue closes or a
/// write fails; then closes the queue so later sends fail.
Task<void> run_connection_writer(base::async::mpsc::Receiver<proto::Response> queue, Outgoing::Link& link,
                                 IpcStream& stream) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) break;
    std::string line;
    {
      std::lock_guard lock(link.mutex);
      --link.queued;
      link.writing = true;
      // The rest of an answer the socket took only part of comes first, in place of this one.
      line = std::exchange(link.unsent, {});
    }
    if (line.empty()) line = encode_answer(*next, link.served_id, *link.greeting);
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    std::lock_guard lock(link.mutex);
    link.writing = false;
    if (ec) break;
  }
  {
    std::lock_guard lock(link.mutex);
    link.writer_ended = true;
  }
  queue.close();
}

/// Sends the current presence, then one answer per change not yet sent, until the writer or the
/// presence goes away.
Task<void> forward_presence(base::async::watch::Receiver<proto::PresenceSnapshot> presence, Outgoing out) {
  for (;;) {
    proto::PresenceSnapshot snapshot = *presence.borrow_and_update();
    if (!out.send(proto::response::Presence{std::move(snapshot)})) co_return;
    if (!co_await presence.changed()) co_return;
  }
}

/// Runs `task`, then drops `done` (it is dropped too when the task is cancelled or fails).
Task<void> signal_end(Task<void> task, base::async::oneshot::Sender<bool> done) {
  co_await std::move(task);
  (void)done.send(true);
}

/// The first line that asks for tools: "olva-tools", whatever white space follows it.
bool is_tools_first_line(std::string_view line) {
  // Trailing white space of any kind is dropped; leading white space is not.
  return line.starts_with(kToolsFirstLine) && base::trim_unicode_space(line) == kToolsFirstLine;
}

/// Hands a connection that asked for tools to the tool server, with what was read past its
/// first line and the `[tools] browser_automation` setting as it is now (off when none is given).
Task<Result<void>> hand_to_tool_server(const AgentToolServer& tools, const std::function<bool()>& browser_automation_on,
                                       IpcStream stream, LineBuffer& lines, std::string pane_identity) {
  ToolConnection connection{std::move(stream), std::move(lines.bytes), std::move(pane_identity),
                            browser_automation_on && browser_automation_on()};
  auto session = tools(std::move(connection));
  co_return co_await std::move(session);
}

/// Runs blocking work whose own failure (an exception) is answered with `prefix` and its text.
template <class T, class... A>
Result<T> guarded(std::string prefix, Result<T> (*work)(A...), std::decay_t<A>... args) {
  try {
    return work(args...);
  } catch (const std::exception& e) {
    return base::fail(ErrorKind::other, prefix + e.what());
  }
}

/// This computer's resource health; both values null when it cannot be read.
proto::HealthReading guarded_reading() {
  try {
    return health_of(read_resource_figures());
  } catch (const std::exception&) {
    return proto::HealthReading{};
  }
}

Result<std::optional<UploadSession::Finished>> upload_step(std::reference_wrapper<UploadSession> session,
                                                           proto::Transfer transfer) {
  try {
    return session.get().step(transfer);
  } catch (const std::exception& e) {
    return base::fail(ErrorKind::other, std::string("Could not receive attachment: ") + e.what());
  }
}

template <class Channel>
Result<typename Channel::Message> serve_view_control(std::shared_ptr<ViewControlHub<Channel>> hub,
                                                     proto::ConnectionId connection,
                                                     typename ViewControlHub<Channel>::Deliver deliver,
                                                     typename Channel::Request request,
                                                     std::optional<proto::PresenceActor> actor) {
  return hub->serve(connection, deliver, std::move(request), std::move(actor));
}

}  // namespace

Task<std::optional<proto::PresenceActor>> describe_view_source(std::string source) {
  auto answer = co_await base::async::with_timeout(
      kDescribeLimit, ask_local_pane(proto::request::Describe{}, pane_endpoint_path(source)));
  if (!answer || !*answer) co_return std::nullopt;
  auto* attached = std::get_if<proto::response::Attached>(&**answer);
  if (!attached) co_return std::nullopt;
  co_return proto::PresenceActor{
      proto::presence_actor::Agent{attached->session.id, attached->session.agent, attached->session.title}};
}

namespace {

/// Serves one view-control request and queues its answer (`Answer` wraps the channel's message);
/// false when the answer could not be queued.
template <class Answer, class Channel>
Task<bool> serve_control(std::shared_ptr<ViewControlHub<Channel>> hub, proto::ConnectionId connection, Outgoing out,
                         typename Channel::Request request) {
  typename ViewControlHub<Channel>::Deliver deliver = [sender = out](typename Channel::Message m) mutable {
    return sender.send(Answer{std::move(m)});
  };
  std::optional<proto::PresenceActor> actor;
  if (auto* act = std::get_if<typename Channel::Act>(&request); act && act->source && !hub->state().renders(connection))
    actor = co_await describe_view_source(*act->source);
  auto served = co_await base::async::blocking(&serve_view_control<Channel>, std::move(hub), connection,
                                               std::move(deliver), std::move(request), std::move(actor));
  co_return served ? out.send(Answer{std::move(*served)}) : out.send(proto::response::Error{served.error().to_string()});
}

}  // namespace

std::optional<PeerIdentity> checked_local_peer(IpcStream& stream) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(stream.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      cred.uid != ::geteuid())
    return std::nullopt;
  return PeerIdentity{cred.uid, cred.pid};
}

Task<Result<void>> dispatch_pane_request(PaneHandler handler, IpcStream stream, std::shared_ptr<ServerContext> context,
                                         bool tools_allowed) {
  auto ex = co_await asio::this_coro::executor;
  LineBuffer lines;
  auto read_line = [&stream, &lines]() { return read_stream_line(stream, lines, "the client"); };
  // The client's lines are text: one that is not UTF-8 ends the connection, as a read failure.
  const auto not_text = [] { return Error(ErrorKind::parse, "stream did not contain valid UTF-8"); };

  // The server says nothing before the client's first line.
  auto first = OLVA_CO_TRY(co_await read_line());
  if (!first) co_return Result<void>{};
  if (!base::is_valid_utf8(*first)) co_return std::unexpected(not_text());
  if (tools_allowed && is_tools_first_line(*first)) {
    if (!handler.tools) co_return std::unexpected(Error(ErrorKind::unavailable, "agent tools are not served on this pane"));
    auto handing = hand_to_tool_server(handler.tools, handler.browser_automation_on, std::move(stream), lines,
                                       context->served_id);
    co_return co_await std::move(handing);
  }
  std::optional<std::string> pending = std::move(first);

  auto link = std::make_shared<Outgoing::Link>();
  link->fd = stream.native_handle();
  link->served_id = context->served_id;
  link->greeting = proto::server_greeting(context->machine);
  // Senders still held elsewhere must not touch the descriptor once the stream is gone, however
  // this task ends: declared after the stream and before the writer, this runs between the two.
  struct ForgetDescriptor {
    Outgoing::Link& link;
    ~ForgetDescriptor() {
      std::lock_guard lock(link.mutex);
      link.fd = -1;
    }
  } forget_descriptor{*link};
  auto [tx, rx] = base::async::mpsc::channel<proto::Response>(kOutgoingLimit);
  std::optional<Outgoing> out(std::in_place, std::move(tx), link);

  auto [writer_done_tx, writer_done_rx] = base::async::oneshot::channel<bool>();
  // The writer uses `stream`: its set, declared after it, ends the writer before the stream goes
  // when this task unwinds early (the normal way out waits for the writer below).
  base::async::TaskSet writer(ex);
  writer.spawn(signal_end(run_connection_writer(std::move(rx), *link, stream), std::move(writer_done_tx)));

  // The watch slot: at most one watch task, stopped before another takes its place.
  UploadTable uploads;
  std::unique_ptr<ConnectionState> kind_state = handler.requests ? handler.requests->open_connection() : nullptr;
  WatchSlot watch(ex);
  // The upload in progress (chat panes) and this connection's name in the view-control channels.
  UploadSession upload_session;
  const proto::ConnectionId connection_id = next_connection_id();
  bool watching_files = false;
  // Read once: handlers take who is connected from here, never from what a request claims.
  const std::optional<PeerIdentity> peer = checked_local_peer(stream);

  Result<void> outcome{};
  for (;;) {
    std::optional<std::string> line;
    if (pending) {
      line = std::move(pending);
      pending.reset();
    } else {
      auto next = co_await read_line();
      if (!next) {
        outcome = std::unexpected(next.error());
        break;
      }
      if (!*next) break;
      line = std::move(*next);
    }
    if (!base::is_valid_utf8(*line)) {
      outcome = std::unexpected(not_text());
      break;
    }
    if (is_blank(*line)) continue;
    auto request = proto::parse_request_line(*line);
    if (!request) {
      out->send(proto::response::Error{"bad request: " + request.error().to_string()});
      continue;
    }
    if (handler.kind == proto::PaneKind::files && handler.requests) {
      if (watching_files) {
        PaneConnection connection{*out, watch, uploads, kind_state.get(), peer};
        auto rest = co_await handler.requests->filter_watched_files_request(std::move(*request), connection);
        if (!rest) continue;
        request = std::move(*rest);
      }
      // Set by the first watch and kept: from then on the connection's view requests pass above.
      if (std::holds_alternative<proto::request::Watch>(*request)) watching_files = true;
    }
    auto route = proto::route_request(handler.kind, *request, watch.busy());
    if (route.to == proto::Route::To::refused) {
      out->send(proto::response::Error{std::string(route.refusal)});
      continue;
    }
    if (std::holds_alternative<proto::request::ResourceHealth>(*request)) {
      // A reading that cannot be taken still answers, with both values null.
      auto reading = co_await base::async::blocking(guarded_reading);
      proto::response::ResourceHealth health;
      health.reading = std::move(reading);
      out->send(std::move(health));
      continue;
    }
    if (auto* link = std::get_if<proto::request::ResolveFileLink>(&*request)) {
      auto led = co_await base::async::blocking(guarded<std::string, const std::string&>,
                                                "Could not check the file link: ", &resolve_file_link, link->path);
      bool sent = led ? out->send(proto::response::FileLink{std::move(*led)})
                      : out->send(proto::response::Error{led.error().to_string()});
      if (!sent) break;
      continue;
    }
    if (auto* content = std::get_if<proto::request::PreviewContent>(&*request)) {
      auto folder = handler.requests ? handler.requests->content_folder() : std::nullopt;
      auto preview = co_await base::async::blocking(
          guarded<proto::FilePreview, const std::string&, const std::optional<fs::path>&>,
          "Could not preview content: ", &preview_content, content->url, folder);
      bool sent = preview ? out->send(proto::response::ContentPreview{std::move(*preview)})
                          : out->send(proto::response::Error{preview.error().to_string()});
      if (!sent) break;
      continue;
    }
    if (auto ask = preview_ask_of(*request)) {
      if (!handler.requests) {
        out->send(proto::response::Error{"Previews require a files pane"});
        continue;
      }
      PaneConnection connection{*out, watch, uploads, kind_state.get(), peer};
      auto answer = co_await handler.requests->preview_file(std::move(*ask), connection);
      // A watching connection tells previews apart from the state its watch streams.
      if (watch.busy()) {
        if (auto* files = std::get_if<proto::response::Files>(&answer))
          answer = proto::response::FilePreview{proto::preview_result::Ok{std::move(files->state)}};
        else if (auto* error = std::get_if<proto::response::Error>(&answer))
          answer = proto::response::FilePreview{proto::preview_result::Err{std::move(error->message)}};
      }
      out->send(std::move(answer));
      continue;
    }
    if (auto* upload = std::get_if<proto::request::UploadAttachment>(&*request);
        upload && handler.kind == proto::PaneKind::chat) {
      auto stepped = co_await base::async::blocking(&upload_step, std::ref(upload_session), upload->transfer);
      if (!stepped) {
        out->send(proto::response::Error{stepped.error().to_string()});
      } else if (!*stepped) {
        out->send(proto::response::Ok{});
      } else {
        // The finished file waits in its folder for the prompt that names it.
        auto& done = **stepped;
        std::string path = done.file.string();
        uploads.insert(path, done.folder);
        out->send(proto::response::AttachmentUploaded{
            proto::Attachment{done.name, proto::attachment::File{std::move(path), done.mime}}});
      }
      continue;
    }
    if (auto* control = std::get_if<proto::request::BrowserControl>(&*request)) {
      if (handler.requests && handler.requests->shows_desktop()) {
        out->send(proto::response::Error{"Browser tools require a browser pane"});
        continue;
      }
      if (!co_await serve_control<proto::response::BrowserControl>(context->browser_control, connection_id, *out,
                                                                  std::move(control->request)))
        break;
      continue;
    }
    if (auto* control = std::get_if<proto::request::AppControl>(&*request)) {
      if (!co_await serve_control<proto::response::AppControl>(context->app_control, connection_id, *out,
                                                               std::move(control->request)))
        break;
      continue;
    }
    if (auto* quit = std::get_if<proto::request::Quit>(&*request); quit && quit->replaced && handler.handed_over)
      handler.handed_over->store(true);
    if (std::holds_alternative<proto::request::ReadPresence>(*request)) {
      if (handler.presence)
        out->send(proto::response::Presence{handler.presence->current()});
      else
        out->send(proto::response::Presence{*context->presence.borrow()});
      continue;
    }
    if (std::holds_alternative<proto::request::WatchPresence>(*request)) {
      auto snapshots = handler.presence ? handler.presence->watch() : context->presence.subscribe();
      co_await watch.replace(forward_presence(std::move(snapshots), *out));
      continue;
    }
    if (auto* publish = std::get_if<proto::request::PublishPresence>(&*request)) {
      // Who may publish is decided by the pane's presence registry; without one, nobody.
      if (!handler.presence) {
        out->send(proto::response::Error{"Presence is unavailable"});
        continue;
      }
      auto published = handler.presence->publish(*publish);
      if (published)
        out->send(proto::response::Ok{});
      else
        out->send(proto::response::Error{published.error().to_string()});
      continue;
    }
    if (auto* upgrade = std::get_if<proto::request::Upgrade>(&*request)) {
      // The pane would hand itself over to this program: check it here, whatever the client did.
      auto checked = check_upgrade_executable(upgrade->executable, upgrade_install_folders());
      if (!checked) {
        out->send(proto::response::Error{checked.error().message});
        continue;
      }
      upgrade->executable = checked->string();
    }
    if (!handler.requests) {
      out->send(proto::response::Error{"this pane answers no requests"});
      continue;
    }
    auto attachments = request_attachment_ids(*request);
    PaneConnection connection{*out, watch, uploads, kind_state.get(), peer};
    auto handled = co_await handler.requests->serve(std::move(*request), connection);
    if (!handled) {
      out->send(proto::response::Error{handled.error().to_string()});
      continue;
    }
    keep_request_attachments(uploads, attachments);
  }

  co_await watch.stop();
  // The view binding goes: a renderer's pending actions end, and no one sends to it any more.
  context->browser_control->connection_closed(connection_id);
  context->app_control->connection_closed(connection_id);
  if (!outcome || link->cut_already()) {
    // A write parked on a reader that stopped reading is not woken by the shutdown; cancel it.
    boost::system::error_code ec;
    stream.shutdown(asio::socket_base::shutdown_both, ec);
    stream.cancel(ec);
  }
  // Dropping the loop's sender lets the writer write what is queued and end; a client that has
  // stopped reading gets a little time, then the stream is cut under it.
  out.reset();
  auto wait_writer = [](base::async::oneshot::Receiver<bool>& done) -> Task<void> { (void)co_await done.recv(); };
  if (!co_await base::async::with_timeout(std::chrono::seconds(10), wait_writer(writer_done_rx))) {
    boost::system::error_code ec;
    stream.shutdown(asio::socket_base::shutdown_both, ec);
    stream.cancel(ec);
    (void)co_await writer_done_rx.recv();
  }
  co_return outcome;
}

// ---- serving -------------------------------------------------------------------------------

namespace {

Task<void> serve_connection(IpcStream stream, PaneHandler handler, std::shared_ptr<ServerContext> context) {
  auto r = co_await dispatch_pane_request(std::move(handler), std::move(stream), std::move(context), true);
  if (!r) OLVA_DEBUG(kLogTarget, "client ended: ", {"error", r.error()});
}

}  // namespace

Task<Error> run_pane_server(IpcListener listener, PaneHandler handler) {
  auto context = std::make_shared<ServerContext>();
  context->served_id = handler.id;
  context->machine = this_computer_machine_identity();
  // Presence tracking lives as long as the server accepts.
  base::async::TaskSet tracking;
  if (handler.presence) handler.presence->start_tracking(tracking);
  if (handler.requests) handler.requests->start_background(tracking);
  // Each connection is a task of the server's own, on its own strand: a slow client holds up only
  // itself, and no connection outlives the server.
  co_return co_await base::async::with_task_scope([&](base::async::TaskScope& connections) -> Task<Error> {
    for (;;) {
      auto stream = co_await listener.accept();
      if (!stream) {
        co_await tracking.shutdown();
        co_return stream.error();
      }
      connections.spawn(serve_connection(std::move(*stream), handler, context));
    }
  });
}

namespace {

/// One connection of the agent tools endpoint: a tool connection when it says so first, else
/// closed without a word.
Task<void> serve_tools_connection(IpcStream stream, AgentToolServer tools, std::function<bool()> browser_automation_on,
                                  std::string pane_identity) {
  LineBuffer lines;
  auto first = co_await read_stream_line(stream, lines, "the client");
  if (!first || !*first || !is_tools_first_line(**first)) co_return;
  auto handing = hand_to_tool_server(tools, browser_automation_on, std::move(stream), lines, std::move(pane_identity));
  auto served = co_await std::move(handing);
  if (!served) OLVA_DEBUG(kLogTarget, "an agent's tools connection ended", {"error", served.error()});
}

}  // namespace

Task<void> serve_agent_tools(IpcListener listener, AgentToolServer tools, std::function<bool()> browser_automation_on,
                             std::string pane_identity) {
  // The tools connections end with the endpoint's server, as the pane's own do.
  co_await base::async::with_task_scope([&](base::async::TaskScope& connections) -> Task<void> {
    for (;;) {
      auto stream = co_await listener.accept();
      if (!stream) {
        OLVA_WARN(kLogTarget, "an agent's tools stopped being answered", {"error", stream.error().to_string()});
        co_return;
      }
      connections.spawn(serve_tools_connection(std::move(*stream), tools, browser_automation_on, pane_identity));
    }
  });
}

Task<Result<void>> serve_pane_stream(IpcStream stream, PaneHandler handler) {
  auto context = std::make_shared<ServerContext>();
  context->served_id = handler.id;
  context->machine = this_computer_machine_identity();
  co_return co_await dispatch_pane_request(std::move(handler), std::move(stream), std::move(context), false);
}

Result<void> serve_pane(const fs::path& endpoint, PaneHandler handler) {
  // A pane serves a handful of connections and does its slow work on the blocking threads: one io
  // thread keeps a request, its answer and the writer on one warm thread (with two, each answer
  // crossed to the other thread, and a round trip cost 1.7 times as much).
  base::async::Runtime runtime(1);
  auto run = [](fs::path path, PaneHandler h) -> Task<Result<void>> {
    auto listener = OLVA_CO_TRY(co_await bind_pane_endpoint(path));
    co_return std::unexpected(co_await run_pane_server(std::move(listener), std::move(h)));
  };
  return runtime.block_on(run(endpoint, std::move(handler)));
}

std::string pane_identity_from_env() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v && base::is_valid_utf8(v);
  };
  std::string local = "local-" + std::to_string(::getpid());
  if (set("OLVA_PANE_ID") || set("OLVA_CONVERSATION")) return local;
  if (auto id = terminal_pane_id()) return *id;
  return local;
}

}  // namespace olva::core::pane
