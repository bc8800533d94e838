/*
 * Checks website forwarding from reading an address up to live ssh tunnels. The small helpers are
 * compared directly, while the tunnel cases run the whole request through a blocking wrapper, with
 * a fake app answering at the far end and a raw socket read at the near end. The ssh-runs file
 * gains a line per ssh start, so its line count tells a reused forward from a replaced one.
 * Aliases and live forwards are kept process-wide, so what one test opens or names is still there
 * for the next.
 */
#include "core/acp/forward.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/url.h"
#include "core/acp/local_sshd_test_support.h"

namespace olva::core::acp {
namespace {

using namespace testing;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using boost::asio::ip::tcp;

// Blocks the test thread until the coroutine finishes, so each test reads as plain sequential
// steps.
base::Result<std::string> forward(const std::string& machine, const std::string& address, bool remember) {
  return rt().block_on(open_website_forward(machine, address, remember));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// A TCP server on 127.0.0.1 standing for the app's callback: it answers each connection with
/// "app says hi" and closes it.
class FakeApp {
 public:
  // Port 0 lets the system pick a free port, which is read back before the thread starts. The
  // thread is started in the body, after every member is initialised, because its loop uses the
  // acceptor and the stop flag at once.
  FakeApp() : acceptor_(io_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        // The flag is checked after accept returns, so the destructor's own connection ends the
        // loop instead of being answered.
        if (ec || stopping_) return;
        boost::asio::write(s, boost::asio::buffer(std::string("app says hi")), ec);
      }
    });
  }
  // The order matters: the flag is set first, then a connection wakes the thread blocked in
  // accept, then join waits for it. Without the connection, join would wait forever.
  ~FakeApp() {
    stopping_ = true;
    tcp::socket poke(io_);
    boost::system::error_code ec;
    poke.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

/// What a connection to `port` on 127.0.0.1 reads until it closes.
std::string read_through(std::uint16_t port) {
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  if (ec) return "no connection: " + ec.message();
  std::string out;
  char buf[256];
  for (;;) {
    auto n = s.read_some(boost::asio::buffer(buf), ec);
    // Bytes are appended before the error is looked at, so data delivered together with the end of
    // the stream is kept. The app closing the connection is the normal way out of this loop.
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

std::uint16_t port_of(const std::string& address) { return base::parse_url(address).value().port.value(); }

TEST(WebsiteForward, ReadsAddressesAndBuildsTheForwardArgument) {
  // The scheme and host come back in lower case, while the path, query and fragment are kept as
  // written.
  auto a = read_website_address("HTTP://LocalHost:8123/cb/x?code=1&state=2#f").value();
  EXPECT_EQ(a.scheme, "http");
  EXPECT_EQ(a.host, "localhost");
  EXPECT_EQ(a.port, 8123);
  EXPECT_EQ(a.rest, "/cb/x?code=1&state=2#f");
  // With no port given, https yields 443. The brackets are dropped on reading and put back by
  // local_forward_spec, since a bare "::1" would blur the colon-separated parts.
  auto v6 = read_website_address("https://[::1]/").value();
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, 443);
  EXPECT_EQ(local_forward_spec(v6.host, 9, 5000), "127.0.0.1:5000:[::1]:9");
  EXPECT_EQ(local_forward_spec("localhost", 8123, 5000), "127.0.0.1:5000:localhost:8123");
  EXPECT_EQ(read_website_address("ftp://h/").error().message, "only http(s) can be forwarded, not ftp");
  EXPECT_TRUE(read_website_address("nope").error().message.starts_with("Invalid website address: "));
  set_box_alias("desk", "wexel:desk-1");
  set_box_alias("lab", "me@lab.example");
  EXPECT_EQ(forward_destination("lab").value(), "me@lab.example");
  EXPECT_EQ(forward_destination("other").value(), "other");
  // The alias leads to a "wexel:" destination, so the request is refused whatever listens on port
  // 1.
  EXPECT_EQ(forward("desk", "http://localhost:1/", false).error().message, "Reconnect to this machine before opening its websites.");
}

TEST(WebsiteForward, RemembersOnePortPerKeyAcrossCalls) {
  TempDir home;
  auto folder = home.path() / "browser";
  // The folder does not exist yet, so the first call has to create it as well as choose a port.
  auto a = remembered_browser_port(folder, "k1").value();
  EXPECT_EQ(remembered_browser_port(folder, "k1").value(), a);
  EXPECT_NE(remembered_browser_port(folder, "k2").value(), 0);
  auto saved = base::read_file(folder / "forward-ports.json").value();
  EXPECT_NE(saved.find("\"k1\":" + std::to_string(a)), std::string::npos) << saved;
  // A damaged file gives an error instead of a fresh port, so the remembered addresses are not
  // silently replaced.
  base::write_file_atomic(folder / "forward-ports.json", "[").value();
  EXPECT_TRUE(remembered_browser_port(folder, "k1").error().message.starts_with("Could not preserve browser address: "));
}

TEST_F(LocalSshd, ForwardsToTheAppAndReusesTheLiveForward) {
  FakeApp app;
  std::string callback = "http://localhost:" + std::to_string(app.port()) + "/cb?x=1";
  auto first = forward("olva-test", callback, false);
  ASSERT_TRUE(first) << first.error().message;
  auto local = port_of(*first);
  EXPECT_EQ(*first, "http://127.0.0.1:" + std::to_string(local) + "/cb?x=1");
  EXPECT_EQ(read_through(local), "app says hi");
  EXPECT_EQ(forward("olva-test", callback, false).value(), *first);
  auto runs = lines_of(read_file(dir_.file("ssh-runs")));
  // Each line is the process id of one ssh, a space, then its arguments; the check below cuts off
  // the id.
  ASSERT_EQ(runs.size(), 1u);  // the second request reused the forward
  EXPECT_EQ(runs[0].substr(runs[0].find(' ') + 1),
            "-T -o BatchMode=yes -o StrictHostKeyChecking=yes -o ExitOnForwardFailure=yes -o ConnectTimeout=5 -o "
            "ServerAliveInterval=30 -o ControlMaster=no -o ControlPath=none -L 127.0.0.1:" + std::to_string(local) +
                ":localhost:" + std::to_string(app.port()) + " -- olva-test exec cat >/dev/null");
}

TEST_F(LocalSshd, AnEndedForwardIsReplacedOnItsRememberedPort) {
  TempDir home;
  ScopedEnv olva_home("OLVA_HOME", home.path().string());
  FakeApp app;
  std::string callback = "http://127.0.0.1:" + std::to_string(app.port()) + "/";
  auto first = forward("olva-test", callback, true);
  ASSERT_TRUE(first) << first.error().message;
  auto runs = lines_of(read_file(dir_.file("ssh-runs")));
  ASSERT_EQ(runs.size(), 1u);
  ::kill(std::stoi(runs[0]), SIGKILL);  // the forward's own ssh, started by this test
  // Waits up to 2 seconds (200 times 10 ms) for the killed ssh to let go of the port, so the
  // second request finds a dead forward.
  for (int i = 0; i < 200 && accepts(port_of(*first)); ++i) std::this_thread::sleep_for(10ms);
  auto second = forward("olva-test", callback, true);
  ASSERT_TRUE(second) << second.error().message;
  // Equal addresses mean an equal local port: the new ssh took the remembered one, so a browser
  // keeps the same origin.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(lines_of(read_file(dir_.file("ssh-runs"))).size(), 2u);
  EXPECT_EQ(read_through(port_of(*second)), "app says hi");
}

TEST_F(LocalSshd, ARememberedPortHeldByAnotherProgramIsNotReplaced) {
  TempDir home;
  ScopedEnv olva_home("OLVA_HOME", home.path().string());
  boost::asio::io_context io;
  tcp::acceptor holder(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto held = holder.local_endpoint().port();
  // The key must match the one the request builds for this machine, host and port; otherwise a
  // free port would be chosen and the clash never met.
  base::write_file_atomic(home.path() / "browser" / "forward-ports.json",
                          R"({"olva-test|olva-test|localhost|9|true":)" + std::to_string(held) + "}")
      .value();
  auto got = forward("olva-test", "http://localhost:9/", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Could not connect to olva-test: local port " + std::to_string(held) +
                                     " on this device is unavailable (Address already in use). Close any app or leftover "
                                     "Olva connection using that port, then retry.");
  // The port is tried before ssh is started, so no run is recorded.
  EXPECT_FALSE(fs::exists(dir_.file("ssh-runs")));
}

TEST_F(LocalSshd, AnUntrustedHostKeyEndsSshWithItsLastWord) {
  auto got = forward("olva-stranger", "http://localhost:9/", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Could not forward through olva-stranger: Host key verification failed.");
  // With this variable set, ssh runs with -v and its output goes to a log file. The error then has
  // no last line to quote and falls back to "ssh exited".
  ScopedEnv verbose("OLVA_SSH_VERBOSE", "");
  auto quiet = forward("olva-stranger", "http://localhost:9/", false);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message, "Could not forward through olva-stranger: ssh exited");
  auto log = fs::temp_directory_path() / "olva-ssh-olva-stranger.log";
  EXPECT_NE(read_file(log).find("Host key verification failed."), std::string::npos);
  auto runs = lines_of(read_file(dir_.file("ssh-runs")));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[1].find(" -v -T "), std::string::npos);
  // The log has a fixed name in the shared temporary folder, so it is removed for later runs.
  fs::remove(log);
}

TEST(WebsiteForward, AForwardThatNeverAnswersIsGivenUpAndItsSshKilled) {
  TempDir bin;
  write_file(bin.path() / "ssh", "#!/bin/sh\necho $$ > " + bin.file("pid") + "\nexec sleep 60\n");
  fs::permissions(bin.path() / "ssh", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.path().string() + ":" + base::env_var("PATH").value_or("/usr/bin:/bin"));
  auto got = forward("quiet-box", "http://localhost:9/", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "The connection through quiet-box did not become ready");
  int pid = std::stoi(read_file(bin.path() / "pid"));
  // Signal 0 only tests for existence. A killed but unreaped child would still be found, so
  // failure here proves both steps.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

}  // namespace
}  // namespace olva::core::acp
