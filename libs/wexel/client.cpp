#include "wexel/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/local_endpoint.h"
#include "base/async/timer.h"
#include "base/paths.h"

namespace olva::wexel {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::async::Task;
using base::json::Value;
using base::json::Object;

namespace {

constexpr std::size_t kHeader = 9;
constexpr std::uint32_t kMaxPayload = 16u * 1024u * 1024u;
constexpr std::uint8_t kData = 0, kCredit = 1, kClose = 2;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(p[i]);
  return v;
}

std::string frame(std::uint32_t channel, std::uint8_t kind, std::string_view payload) {
  std::string out;
  out.reserve(kHeader + payload.size());
  put_u32(out, channel);
  out.push_back(char(kind));
  put_u32(out, std::uint32_t(payload.size()));
  out.append(payload);
  return out;
}

const std::string* string_at(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m ? m->get_string() : nullptr;
}

WexelClientError error_of(WexelClientError::Kind kind, std::string subject, std::string detail) {
  WexelClientError e;
  e.kind = kind;
  e.subject = std::move(subject);
  e.detail = std::move(detail);
  return e;
}

// The server's error answer: its message, and the kind in its data.
WexelClientError core_error_of(const Value& err, std::string_view method) {
  WexelClientError e;
  e.kind = WexelClientError::Kind::core;
  const std::string* text = string_at(err, "message");
  e.detail = text ? *text : "the core refused `" + std::string(method) + "`";
  if (const Value* data = err.find("data"))
    if (const std::string* kind = string_at(*data, "kind")) e.core_kind = *kind;
  return e;
}

}  // namespace

std::string WexelClientError::to_string() const {
  switch (kind) {
    case Kind::unreachable: return "no core can be reached at " + subject + ": " + detail;
    case Kind::closed: return "the connection to the core is closed: " + detail;
    case Kind::unanswered:
      return "the connection to the core ended before `" + subject +
             "` was answered, so it may or may not have happened: " + detail;
    case Kind::unsent: return "`" + subject + "` could not be sent: " + detail;
    case Kind::unreadable: return "the core said something that cannot be read in `" + subject + "`: " + detail;
    case Kind::format: return layout_format_text(found_format);
    case Kind::start: return "terminal support could not be started: " + detail;
    case Kind::timed_out: return "`" + subject + "` was not answered, so it may or may not have happened: " + detail;
    case Kind::no_program: return "this pane runs nothing yet";
    case Kind::no_record: return "this pane's program has not been heard from yet";
    case Kind::core:
    case Kind::layout:
    case Kind::message: return detail;
  }
  return detail;
}

std::string fmt_wexel_client_error(const WexelClientError& error) { return error.to_string(); }

namespace {

base::ErrorKind base_error_kind(const WexelClientError& error) {
  using K = WexelClientError::Kind;
  switch (error.kind) {
    case K::unreachable:
    case K::start: return base::ErrorKind::unavailable;
    case K::closed:
    case K::unanswered: return base::ErrorKind::closed;
    case K::unsent: return base::ErrorKind::io;
    case K::unreadable:
    case K::format: return base::ErrorKind::parse;
    case K::timed_out: return base::ErrorKind::timed_out;
    case K::no_program:
    case K::no_record: return base::ErrorKind::not_found;
    case K::core:
    case K::layout:
    case K::message: return base::ErrorKind::other;
  }
  return base::ErrorKind::other;
}

}  // namespace

base::Error to_base_error(const WexelClientError& error) {
  return base::Error(base_error_kind(error), error.to_string());
}

using Socket = asio::local::stream_protocol::socket;

/// The socket and its outgoing queue; the reader and the writer tasks share it.
struct WexelClient::Io {
  explicit Io(Socket s) : socket(std::move(s)) {}
  Socket socket;
  std::string buffer;  // bytes read and not yet taken as frames
  base::async::mpsc::Sender<std::string> out = base::async::mpsc::unbounded_channel<std::string>().first;
};

WexelClient::WexelClient(fs::path endpoint) : endpoint_(std::move(endpoint)) {}

WexelClient::~WexelClient() { close(); }

void WexelClient::close() {
  if (!io_) return;
  // The reader and the writer end through their cancellation; the socket closes with the last of
  // them. Closing it here, from another strand, would race the operations they still wait on.
  tasks_.cancel();
  on_stream_end("the client closed it");
}

namespace {

Task<void> run_writer(std::shared_ptr<WexelClient::Io> io, base::async::mpsc::Receiver<std::string> queue) {
  while (auto bytes = co_await queue.recv()) {
    boost::system::error_code ec;
    co_await asio::async_write(io->socket, asio::buffer(*bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ec;
  io->socket.shutdown(Socket::shutdown_both, ec);
}

/// Connects to the server's socket (at the stand-in path when the endpoint's is too long to bind).
Task<base::Result<Socket>> connect_socket(const fs::path& endpoint) {
  Socket socket(co_await asio::this_coro::executor);
  auto address = OLVA_CO_TRY(base::pipe_name_for_path(endpoint));
  boost::system::error_code ec;
  co_await socket.async_connect(Socket::endpoint_type(address.native()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(base::os_error("cannot connect to " + endpoint.string(), ec.value()));
  co_return socket;
}

}  // namespace

// The hello line and its one-line answer; bytes after the line feed stay in the buffer for the
// framed reader.
Task<std::expected<std::shared_ptr<const Hello>, WexelClientError>> say_hello(std::shared_ptr<WexelClient::Io> io) {
  using K = WexelClientError::Kind;
  const std::string line =
      R"({"jsonrpc":"2.0","id":0,"method":"hello","params":{"framed":true,"generation":1}})"
      "\n";
  boost::system::error_code ec;
  co_await asio::async_write(io->socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(error_of(K::closed, {}, "it ended during the handshake: " + ec.message()));
  std::array<char, 4096> piece{};
  std::size_t searched = 0, newline = std::string::npos;
  while ((newline = io->buffer.find('\n', searched)) == std::string::npos) {
    if (io->buffer.size() > kMaxPayload) co_return std::unexpected(error_of(K::unreadable, "hello", "the reply never ends"));
    searched = io->buffer.size();
    std::size_t got =
        co_await io->socket.async_read_some(asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::unexpected(error_of(K::closed, {}, "it ended during the handshake"));
    if (ec) co_return std::unexpected(error_of(K::closed, {}, "it ended during the handshake: " + ec.message()));
    io->buffer.append(piece.data(), got);
  }
  std::string reply_line = io->buffer.substr(0, newline + 1);
  io->buffer.erase(0, newline + 1);
  auto reply = base::json::parse(reply_line);
  if (!reply) co_return std::unexpected(error_of(K::unreadable, "hello", reply.error().message));
  if (const Value* err = reply->find("error")) co_return std::unexpected(core_error_of(*err, "hello"));
  const Value* result = reply->find("result");
  auto hello = hello_from_json(result ? *result : Value());
  if (!hello) co_return std::unexpected(error_of(K::unreadable, "hello", hello.error().message));
  if (!hello->framed)
    co_return std::unexpected(error_of(K::unreadable, "hello", "the core did not switch to framed mode"));
  co_return std::make_shared<const Hello>(std::move(*hello));
}

Task<std::expected<std::shared_ptr<WexelClient>, WexelClientError>> WexelClient::connect(fs::path endpoint) {
  using K = WexelClientError::Kind;
  auto stream = co_await connect_socket(endpoint);
  if (!stream) co_return std::unexpected(error_of(K::unreachable, endpoint.string(), stream.error().to_string()));
  // The session server runs terminals for us alone: a socket served by another user is refused.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(stream->native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid())
    co_return std::unexpected(error_of(K::unreachable, endpoint.string(), "the server there runs as another user"));

  auto io = std::make_shared<Io>(std::move(*stream));
  auto said = co_await base::async::with_timeout(kHelloTimeLimit, say_hello(io));
  if (!said) co_return std::unexpected(error_of(K::timed_out, "hello", "no answer came within 10 s"));
  std::shared_ptr<const Hello> hello = OLVA_CO_TRY(std::move(*said));

  std::shared_ptr<WexelClient> client(new WexelClient(std::move(endpoint)));
  client->hello_ = std::move(hello);
  client->io_ = io;
  auto [tx, rx] = base::async::mpsc::unbounded_channel<std::string>();
  io->out = tx;
  client->tasks_.spawn(run_writer(io, std::move(rx)));

  auto reader = [](std::shared_ptr<Io> io, std::weak_ptr<WexelClient> weak) -> Task<void> {
    std::string reason = "the core closed the connection";
    std::array<char, 65536> chunk{};
    for (;;) {
      while (io->buffer.size() >= kHeader) {
        std::uint32_t channel = get_u32(io->buffer.data());
        std::uint8_t kind = std::uint8_t(io->buffer[4]);
        std::uint32_t length = get_u32(io->buffer.data() + 5);
        if (length > kMaxPayload) {
          reason = "the core sent a frame larger than 16 MiB";
          goto done;
        }
        if (io->buffer.size() < kHeader + length) break;
        std::string payload = io->buffer.substr(kHeader, length);
        io->buffer.erase(0, kHeader + length);
        auto client = weak.lock();
        if (!client) goto done;
        if (channel == 0) {
          if (kind != kData) continue;
          auto message = base::json::parse(payload);
          if (message) client->on_message(*message);
          continue;
        }
        std::unique_lock lock(client->mutex_);
        bool events = channel == client->event_channel_;
        lock.unlock();
        if (!events) continue;
        if (kind == kClose) {
          reason = "its event stream ended";
          client->on_stream_end(reason);
          goto done;
        }
        if (kind != kData) continue;
        std::string credit;
        put_u32(credit, length);
        (void)io->out.try_send(frame(channel, kCredit, credit));
        lock.lock();
        client->event_partial_ += payload;
        std::vector<Value> lines;
        for (auto nl = client->event_partial_.find('\n'); nl != std::string::npos;
             nl = client->event_partial_.find('\n')) {
          auto line = base::json::parse(std::string_view(client->event_partial_).substr(0, nl));
          client->event_partial_.erase(0, nl + 1);
          if (line) lines.push_back(std::move(*line));
        }
        lock.unlock();
        for (auto& line : lines) client->on_event_line(line);
      }
      boost::system::error_code ec;
      std::size_t got = co_await io->socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec != asio::error::eof) reason = ec.message();
        break;
      }
      io->buffer.append(chunk.data(), got);
    }
  done:
    if (auto client = weak.lock()) client->on_stream_end(reason);
    // Shut, not closed: the writer may still wait on the socket from its own strand.
    boost::system::error_code ignored;
    io->socket.shutdown(Socket::shutdown_both, ignored);
  };
  client->tasks_.spawn(reader(io, client));

  OLVA_CO_TRY(co_await client->call("events.subscribe", Object{}));
  co_return client;
}

Task<std::expected<Value, WexelClientError>> WexelClient::call(std::string method, Object params) {
  using K = WexelClientError::Kind;
  auto [tx, rx] = base::async::oneshot::channel<Value>();
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    if (ended_) co_return std::unexpected(error_of(K::closed, {}, *ended_));
    id = next_id_++;
    pending_.emplace(id, std::make_pair(method, std::move(tx)));
  }
  Object message;
  message.insert("jsonrpc", Value("2.0"));
  message.insert("id", Value(id));
  message.insert("method", Value(method));
  message.insert("params", Value(std::move(params)));
  std::string text = base::json::write(Value(std::move(message)));
  if (text.size() > kMaxPayload) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    co_return std::unexpected(error_of(K::unsent, method, "the request is larger than a frame can carry"));
  }
  if (!io_->out.try_send(frame(0, kData, text))) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    co_return std::unexpected(error_of(K::unsent, method, ended_.value_or("the connection is closed")));
  }
  // No request waits on the server for ever; its slot goes, and a late answer is dropped.
  auto reply = co_await base::async::with_timeout(kRequestTimeLimit, rx.recv());
  if (!reply) {
    std::lock_guard lock(mutex_);
    if (reply.error().kind == base::ErrorKind::timed_out) {
      pending_.erase(id);
      co_return std::unexpected(error_of(K::timed_out, method, "no answer came within 30 s"));
    }
    co_return std::unexpected(error_of(K::unanswered, method, ended_.value_or("the connection ended")));
  }
  if (const Value* err = reply->find("error"); err && !err->is_null())
    co_return std::unexpected(core_error_of(*err, method));
  const Value* result = reply->find("result");
  co_return result ? *result : Value();
}

void WexelClient::on_message(const Value& message) {
  const Value* id = message.find("id");
  std::uint64_t n = 0;
  if (!id || !id->get_u64(n)) return;  // a heartbeat or another notice
  std::unique_lock lock(mutex_);
  auto it = pending_.find(n);
  if (it == pending_.end()) return;
  auto [method, sender] = std::move(it->second);
  pending_.erase(it);
  if (method == "events.subscribe" && event_channel_ == 0) {
    // Taken here, before the stream's first data frame is read.
    if (const Value* result = message.find("result")) {
      std::uint64_t channel = 0;
      if (const Value* c = result->find("channel"); c && c->get_u64(channel)) event_channel_ = std::uint32_t(channel);
      if (auto snapshot = read_server_record<Snapshot>(*result)) take_snapshot(std::move(*snapshot));
    }
  }
  lock.unlock();
  (void)sender.send(message);
}

void WexelClient::on_event_line(const Value& line) {
  const std::string* method = string_at(line, "method");
  const Value* params = line.find("params");
  if (!method || !params) return;
  std::vector<base::async::mpsc::Sender<Value>> feeds;
  {
    std::lock_guard lock(mutex_);
    if (*method == "missed") {
      if (auto snapshot = read_server_record<Snapshot>(*params)) take_snapshot(std::move(*snapshot));
    } else if (*method == "event") {
      // An event that does not read changes nothing here; its subscribers still see it.
      if (auto raw = raw_event_from_json(*params))
        if (auto event = decode_core_event(std::move(*raw)); event && event->seq > last_seq_) {
          last_seq_ = event->seq;
          apply_event(std::move(*event));
        }
    }
    feeds = feeds_;
  }
  for (auto& feed : feeds) (void)feed.try_send(*params);
}

void WexelClient::take_snapshot(Snapshot snapshot) {
  terminals_.clear();
  for (Terminal& t : snapshot.terminals) {
    std::string address = t.address;
    terminals_.insert_or_assign(std::move(address), std::move(t));
  }
  last_seq_ = snapshot.seq;
}

void WexelClient::apply_event(CoreEvent event) {
  if (auto* created = std::get_if<CoreEvent::Created>(&event.kind)) {
    terminals_.insert_or_assign(created->terminal->address, std::move(*created->terminal));
    return;
  }
  if (auto* restarted = std::get_if<CoreEvent::Restarted>(&event.kind)) {
    terminals_.insert_or_assign(restarted->terminal->address, std::move(*restarted->terminal));
    return;
  }
  if (!event.terminal) return;
  auto it = terminals_.find(*event.terminal);
  if (it == terminals_.end()) return;
  Terminal& t = it->second;
  auto ended = [&t](const Ended& e) {
    t.state = word::TerminalState::finished;
    if (e.reason) t.reason = e.reason;
    if (e.exit_code) t.exit_code = e.exit_code;
    if (e.signal) t.signal = e.signal;
    if (e.finished_ms) t.finished_ms = e.finished_ms;
  };
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, CoreEvent::Lost> || std::is_same_v<K, CoreEvent::Finished>) ended(k.ended);
        else if constexpr (std::is_same_v<K, CoreEvent::Removed>) terminals_.erase(it);
        else if constexpr (std::is_same_v<K, CoreEvent::KeepChanged>) t.keep = k.keep;
        else if constexpr (std::is_same_v<K, CoreEvent::TitleChanged>) t.title = std::move(k.title);
        else if constexpr (std::is_same_v<K, CoreEvent::TurnChanged>) t.turn = k.turn.turn;
        else if constexpr (std::is_same_v<K, CoreEvent::Resized>) t.cols = k.size.cols, t.rows = k.size.rows;
        else if constexpr (std::is_same_v<K, CoreEvent::ForegroundChanged>) t.foreground = std::move(k.foreground);
        else if constexpr (std::is_same_v<K, CoreEvent::StatusChanged>) {
          t.status = std::move(k.status.status);
          t.records = std::move(k.status.records);
          t.reported = k.status.reported;
        } else if constexpr (std::is_same_v<K, CoreEvent::LabelsChanged>) {
          if (k.record) t = std::move(*k.record);
          else t.labels = std::move(k.labels);
        }
      },
      event.kind);
}

void WexelClient::on_stream_end(std::string reason) {
  std::map<std::uint64_t, std::pair<std::string, base::async::oneshot::Sender<Value>>> pending;
  std::vector<base::async::mpsc::Sender<Value>> feeds;
  {
    std::lock_guard lock(mutex_);
    if (!ended_) ended_ = std::move(reason);
    pending.swap(pending_);
    feeds.swap(feeds_);
  }
  // Dropping the senders ends every wait on them.
}

std::expected<base::async::mpsc::Receiver<Value>, WexelClientError> WexelClient::subscribe_events() {
  std::lock_guard lock(mutex_);
  if (ended_) return std::unexpected(WexelClientError::message(*ended_ == "the core closed the connection"
                                                                   ? std::string("its event stream ended")
                                                                   : *ended_));
  auto [tx, rx] = base::async::mpsc::unbounded_channel<Value>();
  feeds_.push_back(std::move(tx));
  return std::move(rx);
}

std::optional<Terminal> WexelClient::terminal_record(std::string_view address) const {
  std::lock_guard lock(mutex_);
  auto it = terminals_.find(std::string(address));
  if (it == terminals_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<Document, std::uint64_t>> WexelClient::cached_layout() const {
  std::lock_guard lock(mutex_);
  return layout_;
}

void WexelClient::cache_layout(Document document, std::uint64_t version) {
  std::lock_guard lock(mutex_);
  if (layout_ && layout_->second > version) return;
  layout_ = std::make_pair(std::move(document), version);
}

}  // namespace olva::wexel
