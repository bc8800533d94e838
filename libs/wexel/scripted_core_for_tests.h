#pragma once
// For tests: a core the test speaks for, frame by frame, over one end of a socket pair, from a
// thread of its own.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/async/runtime.h"
#include "base/json/parse.h"
#include "wexel/connection.h"

namespace olva::wexel::scripted {

inline const std::string kHelloReply =
    R"({"jsonrpc":"2.0","id":0,"result":{"generation":1,"version":"1","core":{"id":"c","name":"n"},"framed":true,"methods":[],"features":[]}})"
    "\n";

/// The core's end of the socket pair, driven by blocking reads and writes from a thread.
class FakeWire {
 public:
  explicit FakeWire(int fd) : fd_(fd) {
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeWire() {
    if (fd_ >= 0) ::close(fd_);
  }
  void hang_up() {
    ::close(fd_);
    fd_ = -1;
  }
  std::string read_line() {
    std::string line;
    char c;
    while (::read(fd_, &c, 1) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  }
  bool read_exact(std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, out.data() + got, n - got);
      if (r <= 0) return false;
      got += std::size_t(r);
    }
    return true;
  }
  /// The next frame: channel, kind, payload; none at the end of the stream.
  std::optional<Frame> read_frame() {
    std::string header, payload;
    if (!read_exact(header, 9)) return std::nullopt;
    auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint8_t(header[at + std::size_t(i)]);
      return v;
    };
    if (!read_exact(payload, u32(5))) return std::nullopt;
    return Frame{u32(0), std::uint8_t(header[4]), payload};
  }
  /// The id of the next request frame.
  std::uint64_t read_request_id(std::string* method = nullptr) {
    auto f = read_frame();
    EXPECT_TRUE(f);
    if (!f) return 0;
    auto v = base::json::parse(f->payload);
    EXPECT_TRUE(v) << f->payload;
    std::uint64_t id = 0;
    EXPECT_TRUE(v->find("id")->get_u64(id));
    if (method) *method = v->find("method")->as_string();
    return id;
  }
  void send(std::string_view bytes) { EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void send_message(std::string_view json) { send(encode_frame(0, frame_kind::message, json)); }
  void answer(std::uint64_t id, std::string_view body) {
    send_message(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "," + std::string(body) + "}");
  }

 private:
  int fd_;
};

/// A hello over a new socket pair whose core end `script` plays, on a thread of its own, once the
/// hello line is in.
struct Played {
  std::expected<std::shared_ptr<CoreConnection>, CoreCallError> connection;
  std::thread core;
};
inline Played handshake_with(base::async::Runtime& rt, std::function<void(FakeWire&)> script) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread core([fd = sv[1], script = std::move(script)] {
    FakeWire wire(fd);
    wire.read_line();
    script(wire);
  });
  auto connection = rt.block_on(CoreConnection::handshake(CoreStream{sv[0], ::fcntl(sv[0], F_DUPFD_CLOEXEC, 0)}));
  return {std::move(connection), std::move(core)};
}

}  // namespace olva::wexel::scripted
