#include "server/server.h"

#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace olva::wexel_core {

namespace json = boost::json;

namespace {
// A client that stops reading is dropped rather than buffered for without end.
constexpr std::size_t kMaxOutgoing = 64u * 1024u * 1024u;

std::string random_id() {
  std::uint8_t b[8] = {};
  if (getrandom(b, sizeof b, 0) != sizeof b) {
    auto t = now_ms() ^ std::uint64_t(getpid());
    for (int i = 0; i < 8; ++i) b[i] = std::uint8_t(t >> (8 * i));
  }
  return base::to_hex(b);
}
}  // namespace

Server::Server(EventLoop& loop, int listen_fd, ServerOptions options)
    : loop_(loop), listen_fd_(listen_fd), options_(std::move(options)), core_id_(random_id()),
      started_ms_(now_ms()) {}

Server::~Server() {
  for (auto& t : terminals_)
    if (t->master >= 0) close(t->master);
  for (auto& [_, c] : connections_)
    if (c->fd >= 0) close(c->fd);
}

void Server::start() {
  loop_.watch(listen_fd_, EPOLLIN, [this](std::uint32_t) { accept_ready(); });
  loop_.on_child_exit([this] { reap_children(); });
  loop_.on_termination([this] { begin_stop(); });
  loop_.after(options_.heartbeat, [this] { heartbeat(); });
  loop_.after(std::chrono::milliseconds(500), [this] { poll_foreground(); });
}

void Server::accept_ready() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: pause accepting instead of spinning on a listener that stays ready.
        loop_.unwatch(listen_fd_);
        loop_.after(std::chrono::milliseconds(200), [this] {
          if (listen_fd_ >= 0) loop_.watch(listen_fd_, EPOLLIN, [this](std::uint32_t) { accept_ready(); });
        });
      }
      return;
    }
    // The socket runs commands for whoever talks to it: only its owner may.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->serial = next_connection_++;
    c->fd = fd;
    Connection* raw = c.get();
    auto serial = c->serial;
    connections_[serial] = std::move(c);
    // A peer that never says hello does not keep its connection.
    loop_.after(std::chrono::milliseconds(30000), [this, serial] {
      if (Connection* x = find_connection(serial); x && !x->framed) close_connection(*x);
    });
    loop_.watch(fd, EPOLLIN, [this, raw](std::uint32_t ev) {
      if (raw->closed) return;
      if (ev & EPOLLOUT) flush(*raw);
      if (!raw->closed && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR))) readable(*raw);
    });
  }
}

void Server::readable(Connection& c) {
  char buf[65536];
  for (int round = 0; round < 16 && !c.closed; ++round) {
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      on_bytes(c, std::string_view(buf, std::size_t(n)));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    close_connection(c);  // end of stream or a read failure
    return;
  }
}

void Server::on_bytes(Connection& c, std::string_view bytes) {
  if (c.close_after_flush) return;
  if (!c.framed) {
    if (!c.hello.feed(bytes)) {
      close_connection(c);  // a hello line without end
      return;
    }
    if (!c.hello.line()) return;
    json::value id = nullptr;
    HelloRequest req;
    if (auto refused = parse_hello(*c.hello.line(), req, &id)) {
      send_raw(c, rpc_error_text(id, *refused) + "\n");
      c.close_after_flush = true;
      flush(c);
      return;
    }
    send_raw(c, rpc_reply_text(id, *hello_result()) + "\n");
    c.framed = true;
    std::string rest = c.hello.take_rest();
    c.decoder.feed(rest);
  } else {
    c.decoder.feed(bytes);
  }
  while (!c.closed && !c.close_after_flush) {
    Frame f;
    switch (c.decoder.next(f)) {
      case Decoded::need_more:
        return;
      case Decoded::broken:
        close_connection(c);  // the client broke the protocol: only this connection ends
        return;
      case Decoded::frame:
        on_frame(c, std::move(f));
        break;
    }
  }
}

void Server::on_frame(Connection& c, Frame&& f) {
  if (f.channel == 0) {
    if (f.kind == kMessage) on_request(c, f.payload);
    return;
  }
  on_channel_frame(c, std::move(f));
}

void Server::send_raw(Connection& c, std::string_view bytes) {
  if (c.closed) return;
  if (c.out.empty()) {
    ssize_t n = send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      close_connection(c);
      return;
    }
    if (n > 0) bytes.remove_prefix(std::size_t(n));
    if (bytes.empty()) return;
    loop_.modify(c.fd, EPOLLIN | EPOLLOUT);
  }
  c.out.append(bytes);
  if (c.out.size() > kMaxOutgoing) close_connection(c);
}

void Server::flush(Connection& c) {
  while (!c.out.empty()) {
    ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      close_connection(c);
      return;
    }
    c.out.erase(0, std::size_t(n));
  }
  if (c.close_after_flush) {
    close_connection(c);
    return;
  }
  loop_.modify(c.fd, EPOLLIN);
}

void Server::send_frame(Connection& c, std::uint32_t channel, std::uint8_t kind, std::string_view payload) {
  send_raw(c, encode_frame(channel, kind, payload));
}

void Server::close_connection(Connection& c) {
  if (c.closed) return;
  c.closed = true;
  loop_.unwatch(c.fd);
  close(c.fd);
  c.fd = -1;
  for (auto& [id, ch] : c.channels)
    if (ch->type == Channel::Type::attach) {
      auto* a = static_cast<AttachChannel*>(ch.get());
      if (a->term) a->term->attached.erase(a);
      a->term = nullptr;
    }
  // The channels stay until the connection is freed, so callers holding one stay safe.
  auto serial = c.serial;
  // Freed on the next turn of the loop: the caller may still be inside this connection's handler.
  loop_.after(std::chrono::milliseconds(0), [this, serial] { connections_.erase(serial); });
}

Connection* Server::find_connection(std::uint64_t serial) {
  auto it = connections_.find(serial);
  if (it == connections_.end() || it->second->closed) return nullptr;
  return it->second.get();
}

void Server::heartbeat() {
  // Clients close a connection that stays silent for 35 s; this keeps idle ones alive.
  static const std::string beat = encode_frame(0, kMessage, R"({"jsonrpc":"2.0","method":"heartbeat"})");
  for (auto& [_, c] : connections_)
    if (!c->closed && c->framed) send_raw(*c, beat);
  loop_.after(options_.heartbeat, [this] { heartbeat(); });
}

}  // namespace olva::wexel_core
