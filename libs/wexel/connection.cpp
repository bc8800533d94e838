/*
 * Carries requests, replies and channel streams over one connection to the session server. The
 * handshake exchanges one JSON line each way; after it both directions are frames. A writer task
 * drains a queue of encoded frames, and a reader task cuts the incoming bytes into frames and
 * routes them by channel: channel 0 answers waiting requests by id, the others feed open streams.
 * All of them meet in ConnectionShared, whose close ends everything once, with one reason that
 * later calls report.
 */
#include "wexel/connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <mutex>
#include <unordered_map>

#include "base/async/notifier.h"
#include "base/async/oneshot.h"
#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/local_endpoint.h"
#include "base/text.h"

namespace olva::wexel {

namespace asio = boost::asio;
using base::async::Task;
using base::json::Object;
using base::json::Value;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// Four bytes of channel, one of kind and four of payload length.
constexpr std::size_t kHeader = 9;

// Lowest byte first: 258, which is 0x0102, is written as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  // Goes from the highest byte down. The cast keeps a byte of 0x80 or more from being
  // sign-extended into the bits above it.
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(p[i]);
  return v;
}


}  // namespace

// Appends to out and leaves what is there in place. Channel 1 with the payload "hi" adds 11 bytes:
// 01 00 00 00, the kind, 02 00 00 00, then the two letters. The payload limit is not checked at
// this level.
void encode_frame(std::string& out, std::uint32_t channel, std::uint8_t kind, std::string_view payload) {
  out.reserve(out.size() + kHeader + payload.size());
  put_u32(out, channel);
  out.push_back(char(kind));
  put_u32(out, std::uint32_t(payload.size()));
  out.append(payload);
}

std::string encode_frame(std::uint32_t channel, std::uint8_t kind, std::string_view payload) {
  std::string out;
  encode_frame(out, channel, kind, payload);
  return out;
}

std::string close_frame(std::uint32_t channel) { return encode_frame(channel, frame_kind::close, {}); }

std::string oversized_frame_text(std::uint64_t length) {
  return "a frame of " + std::to_string(length) + " bytes is over the " + std::to_string(kMaxFramePayload) +
         " byte limit";
}

// The method field has a different role per kind: the request's name in most sentences, the
// server's address for unreachable.
std::string CoreCallError::to_string() const {
  switch (kind) {
    case Kind::rpc: return rpc.message;
    case Kind::closed: return "the connection to the core is closed: " + why;
    case Kind::unanswered:
      return "the connection to the core ended before `" + method +
             "` was answered, so it may or may not have happened: " + why;
    case Kind::request: return "`" + method + "` could not be sent: " + why;
    case Kind::protocol: return "the core said something that cannot be read in `" + method + "`: " + why;
    case Kind::unreachable: return "no core can be reached at " + method + ": " + why;
    case Kind::unsupported: return why;
  }
  return why;
}

// The same method field is labelled method, context or path depending on the kind.
std::string CoreCallError::debug() const {
  switch (kind) {
    case Kind::rpc:
      return "Rpc(RpcError { code: " + std::to_string(rpc.code) + ", kind: " + base::debug_quoted(rpc.kind.text) +
             ", message: " + base::debug_quoted(rpc.message) + ", hint: " + base::debug_quoted(rpc.hint) + " })";
    case Kind::closed: return "Closed(" + base::debug_quoted(why) + ")";
    case Kind::unanswered: return "Unanswered { method: " + base::debug_quoted(method) + ", why: " + base::debug_quoted(why) + " }";
    case Kind::request: return "Request { method: " + base::debug_quoted(method) + ", why: " + base::debug_quoted(why) + " }";
    case Kind::protocol: return "Protocol { context: " + base::debug_quoted(method) + ", why: " + base::debug_quoted(why) + " }";
    case Kind::unreachable: return "Unreachable { path: " + base::debug_quoted(method) + ", why: " + base::debug_quoted(why) + " }";
    case Kind::unsupported: return "Unsupported(" + base::debug_quoted(why) + ")";
  }
  return why;
}

namespace {

/// What a reply slot is handed when there is no reply to give.
struct ReplyError {
  // Decides which of the other two fields counts: reason when true, rpc when false.
  bool closed = false;     // the connection ended: `reason`
  RpcError rpc;            // else the server's refusal
  std::string reason;
};
using ReplySlot = base::async::oneshot::Sender<std::expected<Reply, ReplyError>>;

struct PendingReply {
  // Tells dispatch to open a channel queue when the reply names one.
  bool wants_stream = false;
  ReplySlot slot;
};

}  // namespace

/// The state the reader, the writer, the watchers, the requests and the channels share.
struct ConnectionShared {
  // Guards the five fields below it, down to tasks. next_id is atomic and is used without it.
  std::mutex mutex;
  // Empty while the connection lasts; set once by close and not changed afterwards.
  std::optional<std::string> end_reason;
  std::unordered_map<std::uint64_t, PendingReply> pending;
  std::unordered_map<std::uint32_t, base::async::mpsc::Sender<ChannelMessage>> channels;
  // Dropping this sender ends the queue that run_writer reads, and with it the task.
  std::optional<base::async::mpsc::Sender<std::string>> writer;
  // Weak because the tasks hold this state: a strong pointer back would keep both alive in a
  // cycle.
  std::weak_ptr<base::async::TaskSet> tasks;
  std::atomic<std::uint64_t> next_id{1};  // the hello was 0
  // Raised by the reader for each piece that arrives and by close; the silence watcher waits on
  // it.
  std::shared_ptr<base::async::detail::Notifier> activity = base::async::detail::Notifier::make();

  // The first call wins and later reasons are ignored. The waiting requests, channels and writer
  // are moved into locals under the lock and dealt with after it, so waking a requester or
  // destroying a queue does not happen with the mutex held.
  void close(std::string reason) {
    std::unordered_map<std::uint64_t, PendingReply> waiting;
    std::unordered_map<std::uint32_t, base::async::mpsc::Sender<ChannelMessage>> open;
    std::optional<base::async::mpsc::Sender<std::string>> out;
    std::shared_ptr<base::async::TaskSet> running;
    {
      std::lock_guard lock(mutex);
      if (end_reason) return;
      end_reason = reason;
      waiting.swap(pending);
      open.swap(channels);  // every channel's queue ends after what it holds
      out.swap(writer);
      running = tasks.lock();
    }
    for (auto& [id, entry] : waiting) (void)entry.slot.send(std::unexpected(ReplyError{true, {}, reason}));
    if (running) running->cancel();
    activity->notify_all();
  }

  // For a request whose reply slot vanished without a value: the recorded reason, or a general one
  // if the connection has not been marked as ended.
  std::string lost_reason() {
    std::lock_guard lock(mutex);
    return end_reason.value_or("the stream ended without a reason");
  }

  // Lock held.
  std::expected<void, CoreCallError> queue_locked(std::string bytes) {
    if (end_reason) return std::unexpected(CoreCallError::closed(*end_reason));
    // A refused send means that the writer task has gone, though close may not have recorded a
    // reason yet.
    if (!writer || !writer->try_send(std::move(bytes))) return std::unexpected(CoreCallError::closed("its writer has ended"));
    return {};
  }

  std::expected<void, CoreCallError> queue(std::string bytes) {
    std::lock_guard lock(mutex);
    return queue_locked(std::move(bytes));
  }

  // Handles one frame from the reader. Text that does not parse, or that carries no usable id, is
  // dropped and the connection goes on; so is an answer to an id that nobody waits for.
  void dispatch(Frame frame) {
    if (frame.channel != 0) return dispatch_channel(std::move(frame));
    if (frame.kind != frame_kind::message) return;
    auto parsed = base::json::parse(frame.payload);
    if (!parsed || !parsed->is_object()) return;
    std::uint64_t id = 0;
    if (const Value* v = last_member(*parsed, "id"); !v || !v->get_u64(id)) return;  // a heartbeat, a notice
    std::optional<PendingReply> taken;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      // Taken out under the lock and erased, so an id is answered at most once; the answer itself
      // is sent further down.
      taken.emplace(std::move(it->second));
      pending.erase(it);
    }
    PendingReply& entry = *taken;
    // An error member decides the outcome even if a result stands beside it.
    if (const Value* error = last_member(*parsed, "error")) {
      (void)entry.slot.send(std::unexpected(ReplyError{false, rpc_error_from_json(*error), {}}));
      return;
    }
    Reply reply;
    if (Value* result = last_member(*parsed, "result")) reply.result = std::move(*result);
    std::optional<std::uint32_t> opened;
    if (entry.wants_stream) {
      std::uint64_t channel = 0;
      // The number must fit the 32 bits of a frame header. Otherwise the reply is delivered
      // without a stream, and open_reply_channel reports that.
      if (const Value* c = last_member(reply.result, "channel"); c && c->get_u64(channel) && channel <= 0xffffffffu) {
        auto [tx, rx] = base::async::mpsc::unbounded_channel<ChannelMessage>();
        // The channel is registered before the reply is handed over and before the reader goes on
        // to the next frame, so stream data that directly follows the reply finds its queue.
        std::lock_guard lock(mutex);
        if (end_reason) {
          // Ended since the entry was taken: the caller hears it as it would have from close.
          (void)entry.slot.send(std::unexpected(ReplyError{true, {}, *end_reason}));
          return;
        }
        channels.insert_or_assign(std::uint32_t(channel), std::move(tx));  // an older one's queue ends
        opened = std::uint32_t(channel);
        reply.channel = std::move(rx);
      }
    }
    // The send fails when the requester has stopped waiting. Without a stream there is nothing to
    // undo then.
    if (entry.slot.send(std::move(reply)) || !opened) return;
    // Nobody waits for the stream any more: the server stops it.
    std::lock_guard lock(mutex);
    channels.erase(*opened);
    (void)queue_locked(close_frame(*opened));
  }

  // Frames for an unknown channel are dropped. That is normal for a short while after this side
  // let go of a stream the server is still sending on.
  void dispatch_channel(Frame frame) {
    std::lock_guard lock(mutex);
    auto it = channels.find(frame.channel);
    if (it == channels.end()) return;
    switch (frame.kind) {
      case frame_kind::message:
        (void)it->second.try_send(ChannelMessage{ChannelMessage::Kind::data, std::move(frame.payload), 0});
        return;
      case frame_kind::word:
        // A word is exactly one 32-bit number; a payload of another size is ignored.
        if (frame.payload.size() == 4)
          (void)it->second.try_send(ChannelMessage{ChannelMessage::Kind::value, {}, get_u32(frame.payload.data())});
        return;
      case frame_kind::close: {
        // Moved out before the erase so that the end message can still be queued. The sender then
        // dies with this block, and the receiver gets the end message followed by the end of the
        // queue.
        auto sender = std::move(it->second);
        channels.erase(it);
        (void)sender.try_send(ChannelMessage{ChannelMessage::Kind::end, std::move(frame.payload), 0});
        return;
      }
      default: return;
    }
  }
};

namespace {

// The one place that writes after the handshake, so frames go out whole and in queue order. It
// stops when close drops the sender or when a write fails.
Task<void> run_writer(std::shared_ptr<ConnectionShared> shared, Descriptor stream,
                      base::async::mpsc::Receiver<std::string> queue) {
  while (auto bytes = co_await queue.recv()) {
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(*bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      shared->close("writing to the core failed: " + ec.message());
      co_return;
    }
  }
}

// pending starts with what the handshake read past its newline, so frames that came along with the
// hello reply are handled before the first read.
Task<void> run_reader(std::shared_ptr<ConnectionShared> shared, Descriptor stream, std::string pending) {
  // Offset of the first byte not yet handled. Advancing it per frame and erasing once per read
  // avoids shifting the buffer for each small frame.
  std::size_t consumed = 0;
  std::array<char, 65536> chunk{};
  for (;;) {
    while (pending.size() - consumed >= kHeader) {
      const char* at = pending.data() + consumed;
      std::uint32_t length = get_u32(at + 5);
      // Checked as soon as the header is in, before any wait for the payload; a false length could
      // otherwise make the buffer grow towards 4 GiB.
      if (length > kMaxFramePayload) {
        shared->close("the core broke the protocol: " + oversized_frame_text(length));
        co_return;
      }
      // The frame is not complete yet. A payload of 10 bytes needs 19 in all, so with 12 present
      // the loop stops and reads more.
      if (pending.size() - consumed < kHeader + length) break;
      Frame frame{get_u32(at), std::uint8_t(at[4]), std::string(at + kHeader, length)};
      consumed += kHeader + length;
      shared->dispatch(std::move(frame));
    }
    boost::system::error_code ec;
    std::size_t got =
        co_await stream.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      // An end with nothing left over falls between two frames; leftover bytes mean that a frame
      // was cut off.
      shared->close(pending.size() == consumed ? "the core closed the connection"
                                               : "the connection ended in the middle of a frame");
      co_return;
    }
    if (ec) {
      shared->close("reading from the core failed: " + ec.message());
      co_return;
    }
    // Any bytes count as a sign of life, even part of a frame, so a large payload that arrives
    // slowly is not taken for silence.
    shared->activity->notify_all();
    pending.erase(0, consumed);
    consumed = 0;
    pending.append(chunk.data(), got);
  }
}

// Waits for activity or for the period to pass, whichever comes first, and closes the connection
// after one full period without any.
Task<void> watch_silence_of(std::shared_ptr<ConnectionShared> shared, std::chrono::steady_clock::duration period) {
  using namespace asio::experimental::awaitable_operators;
  // Used for the message alone and rounded down: a period of 1500 ms is reported as 1 s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  for (;;) {
    // Taken before the check for an end, so that a notification between that check and the wait is
    // not missed.
    auto seen = shared->activity->epoch();
    {
      std::lock_guard lock(shared->mutex);
      if (shared->end_reason) co_return;
    }
    auto woke = co_await (shared->activity->wait(seen) || base::async::sleep(period));
    // Index 0 means that activity won. The loop starts a fresh period, or leaves at the check
    // above if the activity was a close.
    if (woke.index() == 0) continue;
    shared->close("nothing arrived for " + std::to_string(seconds) + " s, not even the core's heartbeat");
    co_return;
  }
}

}  // namespace

// Sends the hello line, reads up to the first newline of the reply, and starts the two tasks once
// the server has agreed to framed mode. Until then each failure returns an error and no task is
// running.
Task<std::expected<std::shared_ptr<CoreConnection>, CoreCallError>> CoreConnection::handshake(CoreStream stream) {
  auto ex = co_await asio::this_coro::executor;
  // The two descriptors own the handles from here, so each early return closes them.
  Descriptor in(ex, stream.read_fd);
  Descriptor out(ex, stream.write_fd);
  const std::string line =
      R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true,"generation":1}})"
      "\n";
  boost::system::error_code ec;
  co_await asio::async_write(out, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(CoreCallError::closed("it ended during the handshake: " + ec.message()));
  std::string buffer;
  std::array<char, 4096> piece{};
  std::size_t newline = std::string::npos;
  while ((newline = buffer.find('\n')) == std::string::npos) {
    // Bounds the memory spent on a server that never sends a newline.
    if (buffer.size() > kMaxFramePayload) co_return std::unexpected(CoreCallError::protocol("hello", "the reply never ends"));
    std::size_t got = co_await in.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::unexpected(CoreCallError::closed("it ended during the handshake"));
    if (ec) co_return std::unexpected(CoreCallError::closed("it ended during the handshake: " + ec.message()));
    buffer.append(piece.data(), got);
  }
  auto reply = base::json::parse(std::string_view(buffer).substr(0, newline + 1));
  // Comes after the parse, which reads a view into this buffer. What remains goes to the reader.
  buffer.erase(0, newline + 1);  // already framed
  if (!reply) co_return std::unexpected(CoreCallError::protocol("hello", reply.error().message));
  if (const Value* err = last_member(*reply, "error")) co_return std::unexpected(CoreCallError::remote(rpc_error_from_json(*err)));
  const Value* result = last_member(*reply, "result");
  // A missing result is read as null, so it fails in hello_from_json with a message about the
  // type.
  auto hello = hello_from_json(result ? *result : Value());
  if (!hello) co_return std::unexpected(CoreCallError::protocol("hello", hello.error().message));
  if (!hello->framed) co_return std::unexpected(CoreCallError::protocol("hello", "the core did not switch to framed mode"));

  std::shared_ptr<CoreConnection> connection(new CoreConnection());
  connection->hello_ = std::make_shared<const Hello>(std::move(*hello));
  connection->shared_ = std::make_shared<ConnectionShared>();
  connection->tasks_ = std::make_shared<base::async::TaskSet>();
  auto [tx, rx] = base::async::mpsc::unbounded_channel<std::string>();
  {
    // The writer and the tasks are in place before the connection is handed out; a request queued
    // without a writer would be refused as closed.
    std::lock_guard lock(connection->shared_->mutex);
    connection->shared_->writer = std::move(tx);
    connection->shared_->tasks = connection->tasks_;
  }
  connection->tasks_->spawn(run_writer(connection->shared_, std::move(out), std::move(rx)));
  connection->tasks_->spawn(run_reader(connection->shared_, std::move(in), std::move(buffer)));
  co_return connection;
}

// Failures up to the handshake are all reported as unreachable with the endpoint's path, whatever
// step they came from; after that the handshake's own errors pass through.
Task<std::expected<std::shared_ptr<CoreConnection>, CoreCallError>> CoreConnection::connect(
    const std::filesystem::path& endpoint) {
  using Socket = asio::local::stream_protocol::socket;
  auto address = base::pipe_name_for_path(endpoint);
  if (!address) co_return std::unexpected(CoreCallError::unreachable(endpoint.string(), address.error().to_string()));
  Socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  co_await socket.async_connect(Socket::endpoint_type(address->native()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(CoreCallError::unreachable(endpoint.string(), ec.message()));
  // The session server runs terminals for us alone: a socket served by another user is refused.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid())
    co_return std::unexpected(CoreCallError::unreachable(endpoint.string(), "the server there runs as another user"));
  // Takes the handle away from the socket object, whose destructor would otherwise close it.
  int read_fd = socket.release(ec);
  // The reader and the writer each own and close a descriptor, so they need two handles to the one
  // socket. The duplicate is marked close-on-exec, so programs started later do not inherit it.
  int write_fd = read_fd >= 0 ? ::fcntl(read_fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (write_fd < 0) {
    if (read_fd >= 0) ::close(read_fd);
    co_return std::unexpected(CoreCallError::unreachable(endpoint.string(), "the socket could not be shared"));
  }
  co_return co_await handshake(CoreStream{read_fd, write_fd});
}

// Ends the requests and streams that still share this state. Channels may outlive the connection
// object, since they hold the shared state themselves.
CoreConnection::~CoreConnection() {
  if (shared_) shared_->close("the last handle to this connection was dropped");
}

// Queues one message on channel 0 and waits for the answer with its id. There is no time limit
// here: the wait ends with a reply or with the connection.
Task<std::expected<Reply, CoreCallError>> CoreConnection::request(std::string method, Value params, bool wants_stream) {
  const std::uint64_t id = shared_->next_id.fetch_add(1);
  Object message;
  message.insert("jsonrpc", Value("2.0"));
  message.insert("id", Value(id));
  message.insert("method", Value(method));
  message.insert("params", std::move(params));
  std::string text = base::json::write(Value(std::move(message)));
  // Tested before anything is queued, so this error means that the server has not seen the
  // request.
  if (text.size() > kMaxFramePayload) co_return std::unexpected(CoreCallError::request(method, oversized_frame_text(text.size())));
  std::string frame = encode_frame(0, frame_kind::message, text);
  auto [tx, rx] = base::async::oneshot::channel<std::expected<Reply, ReplyError>>();
  {
    std::lock_guard lock(shared_->mutex);
    // Queued and registered in one hold of the lock: the reader cannot route the reply first.
    if (auto queued = shared_->queue_locked(std::move(frame)); !queued) co_return std::unexpected(queued.error());
    // Reached after the frame was accepted, so a refused request leaves no entry behind.
    shared_->pending.emplace(id, PendingReply{wants_stream, std::move(tx)});
  }
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(CoreCallError::unanswered(method, shared_->lost_reason()));
  if (!*got) {
    // Reported as unanswered rather than closed: the frame was already queued, so the server may
    // have carried the request out.
    if (got->error().closed) co_return std::unexpected(CoreCallError::unanswered(method, got->error().reason));
    co_return std::unexpected(CoreCallError::remote(std::move(got->error().rpc)));
  }
  co_return std::move(**got);
}

// The hold on one open stream. When the last share goes, the channel is unregistered and the
// server is told, unless one side has closed the stream already.
struct CoreChannel::Link {
  std::shared_ptr<ConnectionShared> shared;
  std::uint32_t id = 0;
  std::atomic<bool> close_sent{false};

  ~Link() {
    {
      std::lock_guard lock(shared->mutex);
      shared->channels.erase(id);
    }
    // Outside the block above because queue takes the same mutex. The exchange keeps a second
    // close frame from being sent, and a failure is ignored since the connection has then ended.
    if (!close_sent.exchange(true)) (void)shared->queue(close_frame(id));
  }
};

// Pairs the channel number in the reply with the queue that dispatch attached. It needs a reply to
// a request made with wants_stream; without the queue the result is a protocol error.
std::expected<CoreChannel, CoreCallError> CoreConnection::open_reply_channel(std::string_view method, Reply reply) {
  std::uint64_t id = 0;
  const Value* c = last_member(reply.result, "channel");
  if (!c || !c->get_u64(id) || id > 0xffffffffu || !reply.channel)
    return std::unexpected(CoreCallError::protocol(std::string(method), "the reply names no channel"));
  auto link = std::make_shared<CoreChannel::Link>();
  link->shared = shared_;
  link->id = std::uint32_t(id);
  return CoreChannel(std::move(link), std::move(*reply.channel));
}

Task<std::optional<ChannelMessage>> CoreChannel::recv() {
  auto message = co_await receiver_.recv();
  // The end message is still passed on to the caller; the flag stops the destructor from closing a
  // stream that the server has ended.
  if (message && message->kind == ChannelMessage::Kind::end) link_->close_sent = true;  // the server closed it
  co_return message;
}

std::uint32_t CoreChannel::id() const { return link_->id; }

std::expected<void, CoreCallError> CoreChannel::send(std::uint8_t kind, std::string_view payload) {
  // Queues the frame and returns without waiting, so success means accepted by the writer's queue,
  // not received by the server.
  return link_->shared->queue(encode_frame(link_->id, kind, payload));
}

std::expected<void, CoreCallError> CoreConnection::queue_frame(std::string bytes) { return shared_->queue(std::move(bytes)); }

// Returns a copy made under the lock; empty means that the connection had not ended at that
// moment.
std::optional<std::string> CoreConnection::end_reason() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->end_reason;
}

void CoreConnection::close(std::string reason) { shared_->close(std::move(reason)); }

// Starts a watcher among the connection's tasks, or does nothing once the connection has ended.
// Each call that gets past the check adds another watcher, and the shortest period closes first.
void CoreConnection::watch_silence(std::chrono::steady_clock::duration period) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->end_reason) return;
  }
  tasks_->spawn(watch_silence_of(shared_, period));
}

}  // namespace olva::wexel
