// The tool relay `olva --mcp-bridge SOCK` against a socket server of this test.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "process.h"

namespace olva::testing {
namespace {

/// A one-connection Unix socket server on its own thread.
class PaneServer {
 public:
  // The socket is bound and listening once the constructor returns, so a relay started before the
  // accept waits in the queue instead of being refused.
  explicit PaneServer(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array leaves the last zero of the cleared struct as the
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
  }
  ~PaneServer() { ::close(fd_); }

  /// Accepts one client; `serve` gets its descriptor; the connection is closed afterwards.
  std::future<std::string> serve(std::function<std::string(int)> serve) {
    // The thread uses `this`, so the server must outlive the future. The tests declare the future
    // after the server; it is destroyed first, and its destructor waits for the thread.
    return std::async(std::launch::async, [this, serve] {
      pollfd p{fd_, POLLIN, 0};
      // With no client in 10 s this text is returned, so the caller's comparison fails instead of
      // the test hanging.
      if (::poll(&p, 1, 10000) <= 0) return std::string("(no client)");
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::string got = serve(c);
      ::close(c);
      return got;
    });
  }

 private:
  int fd_;
};

/// Reads until the text ends with `marker` (or 10 s pass, or the peer closes).
std::string read_until(int fd, const std::string& marker) {
  std::string got;
  char buf[4096];
  // The test is on all the text gathered, so a marker split over two reads is still found. The 10
  // s start anew before each read.
  while (!got.ends_with(marker)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(ToolRelay, WrongArgumentCountIsAUsageError) {
  // One argument too few and one too many.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--mcp-bridge"},
                                               std::vector<std::string>{"--mcp-bridge", "a", "b"}}) {
    Child c(args, {});
    c.close_input();
    auto f = c.wait();
    EXPECT_EQ(f.status, 2);
    EXPECT_EQ(f.err, "usage: olva --mcp-bridge SOCKET\n");
    EXPECT_EQ(f.out, "");
  }
}

TEST(ToolRelay, NothingListening) {
  TempDir dir;
  // Only the folder exists, so connecting fails with error 2, which the expected message quotes.
  auto sock = dir.path() / "pane.sock";
  Child c({"--mcp-bridge", sock.string()}, {});
  c.close_input();
  auto f = c.wait();
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "Olva's tools are unavailable: the conversation at " + sock.string() +
                       " did not answer (No such file or directory (os error 2))\n");
}

TEST(ToolRelay, GreetsRelaysBothWaysAndEndsTheInputOnItsOwnLine) {
  // No input, a whole line, and a line without its newline.
  for (const std::string& input : {std::string(), std::string("{\"a\":1}\n"), std::string("half a line")}) {
    TempDir dir;
    auto sock = dir.path() / "pane.sock";
    PaneServer server(sock);
    // Answers go out only after the end marker has come, so the relay must keep passing them on
    // after its own input has ended.
    auto seen = server.serve([](int c) {
      std::string got = read_until(c, "olva-tools-end\n");
      (void)!::write(c, "answer one\nanswer two\n", 22);
      return got;
    });
    Child relay({"--mcp-bridge", sock.string()}, {});
    relay.write_input(input);
    relay.close_input();
    auto f = relay.wait();
    // The newline before the end marker is there whatever the input was: "half a line" is
    // completed by it, while input that is empty or already ends in a newline gets a blank line.
    std::string want = "olva-tools\n" + input + "\nolva-tools-end\n";
    EXPECT_EQ(seen.get(), want);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.out, "answer one\nanswer two\n");
  }
}

TEST(ToolRelay, EndsWhenThePaneClosesWhileInputIsOpen) {
  TempDir dir;
  auto sock = dir.path() / "pane.sock";
  PaneServer server(sock);
  auto seen = server.serve([](int c) {
    // The greeting alone must arrive, though nothing was written to the relay; returning then
    // closes the connection.
    std::string got = read_until(c, "olva-tools\n");
    (void)!::write(c, "bye\n", 4);
    return got;
  });
  Child relay({"--mcp-bridge", sock.string()}, {});
  // Only the server's close can end the relay here. Were it to wait for its input to end, the
  // limit would pass and the status would be -1.
  auto f = relay.wait();  // standard input stays open
  EXPECT_EQ(seen.get(), "olva-tools\n");
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, "bye\n");
}

}  // namespace
}  // namespace olva::testing
