/*
 * Tests the listening side of a sign-in return: binding the loopback ports, opening the tunnel,
 * serving pages, expiring and delivering to the app. A small handler replaces the real one, so a
 * return settles without any app behind the tunnel. Most tests go from start to browser-like
 * requests with get and then to finish, which reads the outcome and closes the listeners. Ports
 * are checked before and after, since a sign-in has to hold its callback port while it listens and
 * release it when it ends.
 */
#include "core/acp/sign_in_return.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <thread>

#include "base/async/timer.h"
#include "core/acp/local_sshd_test_support.h"
#include "core/acp/sign_in_return_test_support.h"

namespace olva::core::acp {
namespace {

using namespace testing;
using boost::asio::ip::tcp;
using async::Task;
using Handle = std::shared_ptr<SignInReturn>;
using base::testing::ScopedEnv;
using base::testing::TempDir;

std::string page_link(std::uint16_t port, const std::string& host = "localhost") {
  return "https://id.example/authorize?redirect_uri=http%3A%2F%2F" + host + "%3A" + std::to_string(port) + "%2Fcb&state=s1";
}

// The Host header says localhost whichever address is connected to, so both listeners can be sent
// the same request.
std::string get(const std::string& address, std::uint16_t port, const std::string& target) {
  return ask(address, port, "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n");
}

/// A return handler standing in for the conversation host's: the first request that carries
/// "state=s1" takes the slot and settles the sign-in; later ones find it taken.
ReturnHandler settling_handler() {
  return [](ReturnRequest request, std::shared_ptr<ReturnRoute> route) -> Task<ReturnPage> {
    // A plain text search is enough for these tests; a request without the state leaves the slot
    // alone and the sign-in pending.
    if (request.target.find("state=s1") == std::string::npos) co_return return_page(400, "This return does not match the sign-in.");
    std::optional<async::oneshot::Sender<SignInOutcome>> sender;
    {
      auto held = co_await route->slot_mutex.lock();
      // Follows the same rule as the real handler: empty the slot under its lock, then send
      // outside it, so one request settles and later ones get 409.
      sender = std::exchange(route->slot, std::nullopt);
    }
    if (!sender) co_return return_page(409, "This sign-in return has already been received.");
    (void)sender->send(SignInOutcome{});
    co_return return_page(200, "Browser response delivered.");
  };
}

base::Result<Handle> start(const std::string& link, const std::string& machine, ReturnHandler handler = settling_handler()) {
  return rt().block_on(start_sign_in_return(link, machine, std::move(handler)));
}

/// Waits at most 5 s for the outcome, then ends listening as the wait does; with `end_first`
/// listening ends before the outcome is awaited.
SignInOutcome finish(SignInReturn& handle, bool end_first = false) {
  // Throws if the handle is not listening. It reads the state without the lock and does not mark
  // it taken, so it must not run beside a real wait on the same handle.
  auto& listening = std::get<Listening>(handle.serving);
  auto wait = [end_first](Listening& l) -> Task<SignInOutcome> {
    // Stopping first means that no browser return can settle the sign-in, so the outcome read next
    // is the one the closing listener gives.
    if (end_first) l.shutdown.send(1);
    // The limit turns a missing outcome into an error the test can show, not a hang.
    auto got = co_await async::with_timeout(std::chrono::seconds(5), l.outcome.recv());
    l.shutdown.send(1);
    // A set that outlasts its second is left running here, unlike in the real wait; the port
    // checks after finish would then show it.
    for (auto& set : l.serving) (void)co_await async::with_timeout(std::chrono::seconds(1), set->join());
    if (!got) co_return std::unexpected(got.error());
    co_return std::move(*got);
  };
  return rt().block_on(wait(listening));
}


TEST(SignInReturn, PagesArePlainTextThatNothingKeepsOrFrames) {
  auto page = return_page(409, "This sign-in return has already been received.");
  EXPECT_EQ(page.status, 409u);
  // The whole list is compared, so an extra header or a changed order fails too.
  EXPECT_EQ(page.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"content-type", "text/plain; charset=utf-8"},
                              {"cache-control", "no-store"},
                              {"referrer-policy", "no-referrer"},
                              {"content-security-policy", "default-src 'none'; frame-ancestors 'none'"}}));
}

TEST_F(LocalSshd, ALinkWithoutALocalCallbackStartsNothing) {
  // The first link has no redirect_uri, the second one that is not on this machine. Both are valid
  // sign-ins, just without a return to listen for.
  for (const std::string& link : {std::string("https://id.example/authorize"), std::string(
                                 "https://id.example/a?redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=s")}) {
    auto handle = start(link, "olva-test");
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_FALSE((*handle)->listening);
    EXPECT_TRUE(std::holds_alternative<NotListening>((*handle)->serving));
  }
  // A page without HTTPS is an error, unlike a link that merely has no local callback.
  EXPECT_EQ(start("http://id.example/", "olva-test").error().message, "Sign-in must use an HTTPS page without embedded credentials");
  // The ssh runs are noted in this file, and its absence shows that no tunnel was tried.
  EXPECT_FALSE(fs::exists(dir_.file("ssh-runs")));
}

TEST_F(LocalSshd, ListensOnBothLoopbacksAndTunnelsToTheCallback) {
  TempDir home;
  ScopedEnv olva_home("OLVA_HOME", home.path().string());
  auto port = static_cast<std::uint16_t>(base::testing::free_loopback_port());
  auto handle = start(page_link(port), "olva-test");
  ASSERT_TRUE(handle) << handle.error().message;
  auto& h = **handle;
  EXPECT_TRUE(h.listening);
  EXPECT_EQ(h.sign_in_url, page_link(port));
  // The callback names localhost, which a browser may resolve to either address, so both have to
  // be held.
  EXPECT_FALSE(bindable("127.0.0.1", port));
  EXPECT_FALSE(bindable("::1", port));
  auto runs = read_file(dir_.file("ssh-runs"));
  // Takes the text after "-L " (3 characters) up to the next space, which is the forwarding
  // argument of the ssh run.
  auto forward_arg = runs.substr(runs.find("-L ") + 3);
  forward_arg = forward_arg.substr(0, forward_arg.find(' '));
  // The far end of the tunnel is the callback's own host and port as seen from the app's machine.
  EXPECT_TRUE(forward_arg.ends_with(":localhost:" + std::to_string(port))) << runs;

  auto wrong = get("::1", port, "/cb?state=other");
  EXPECT_TRUE(wrong.starts_with("HTTP/1.1 400")) << wrong;
  auto right = get("127.0.0.1", port, "/cb?state=s1");
  EXPECT_TRUE(right.starts_with("HTTP/1.1 200")) << right;
  for (const char* header : {"content-type: text/plain; charset=utf-8", "cache-control: no-store", "referrer-policy: no-referrer",
                             "content-security-policy: default-src 'none'; frame-ancestors 'none'"})
    EXPECT_NE(right.find(header), std::string::npos) << header;
  EXPECT_TRUE(right.ends_with("\r\n\r\nBrowser response delivered."));
  // The slot was emptied by a request on the other address, so the 409 here shows that both
  // listeners share one route.
  EXPECT_TRUE(get("::1", port, "/cb?state=s1").starts_with("HTTP/1.1 409"));
  EXPECT_TRUE(finish(h));
  EXPECT_TRUE(bindable("127.0.0.1", port));
  EXPECT_TRUE(bindable("::1", port));

  // The route the handler saw: the callback through the tunnel's port.
  ReturnRoute seen;
  auto again = start(page_link(port, "127.0.0.1"), "olva-test",
                     [&seen](ReturnRequest, std::shared_ptr<ReturnRoute> route) -> Task<ReturnPage> {
                       // This handler never touches the slot, so the sign-in is still pending when
                       // it is finished below.
                       seen.app_callback = route->app_callback;
                       seen.state = route->state;
                       co_return return_page(200, "ok");
                     });
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(bindable("127.0.0.1", port));
  EXPECT_TRUE(bindable("::1", port));  // a callback on 127.0.0.1 binds only that address
  (void)get("127.0.0.1", port, "/cb");
  EXPECT_EQ(seen.state, "s1");
  EXPECT_TRUE(seen.app_callback.starts_with("http://127.0.0.1:") && seen.app_callback.ends_with("/cb")) << seen.app_callback;
  // The callback's port is held by the sign-in's own listener, so the tunnel's near end must have
  // another; the same port would lead the delivery back here.
  EXPECT_NE(seen.app_callback, "http://127.0.0.1:" + std::to_string(port) + "/cb");
  // With no return accepted, closing the listener itself settles the sign-in, and the waiter gets
  // a reason in place of a bare closed channel.
  EXPECT_EQ(finish(**again, true).error().message, "The sign-in return listener closed before authorization completed");
}

TEST_F(LocalSshd, AHeldPortFailsAfterTheRetriesAndAFreedOneIsTaken) {
  TempDir home;
  ScopedEnv olva_home("OLVA_HOME", home.path().string());
  auto port = static_cast<std::uint16_t>(base::testing::free_loopback_port());
  const std::string busy = "Sign-in return port " + std::to_string(port) +
                           " is already in use or unavailable on this device. Finish the pending sign-in or cancel it "
                           "before trying again.";
  {
    boost::asio::io_context io;
    tcp::acceptor holder(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    auto t0 = async::Clock::now();
    EXPECT_EQ(start(page_link(port), "olva-test").error().message, busy);
    // 25 retries of 20 ms make 500 ms; the bound of 400 ms leaves room for timing while still
    // proving that it retried.
    EXPECT_GE(async::Clock::now() - t0, std::chrono::milliseconds(400));  // 25 retries, 20 ms apart
    // Frees the port after 150 ms, about 7 retries in and well before they run out.
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      holder.close();
    });
    auto taken = start(page_link(port), "olva-test");
    // Joined before the assertion, which may leave the test; destroying a thread that is still
    // joinable would end the whole program.
    release.join();
    ASSERT_TRUE(taken) << taken.error().message;
    // A second sign-in on the same port while the first listens.
    EXPECT_EQ(start(page_link(port), "olva-test").error().message, busy);
    EXPECT_EQ(finish(**taken, true).error().message, "The sign-in return listener closed before authorization completed");
  }
  // A tunnel that fails leaves the port free.
  auto refused = start(page_link(port), "olva-stranger");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Could not forward through olva-stranger: Host key verification failed.");
  // A failed start must not leave a listener behind on either address, or the next attempt would
  // find the port busy.
  EXPECT_TRUE(bindable("127.0.0.1", port));
  EXPECT_TRUE(bindable("::1", port));
}

TEST(SignInReturn, ServingEndsAtItsLimitWithTheExpirySentence) {
  auto run = []() -> Task<std::string> {
    // Port 0 takes whatever is free, so this test needs no fixed port and no tunnel.
    auto listener = co_await bind_return_listener("127.0.0.1", 0);
    if (!listener) co_return listener.error().message;
    auto route = std::make_shared<ReturnRoute>();
    auto [tx, rx] = async::oneshot::channel<SignInOutcome>();
    route->slot.emplace(std::move(tx));
    auto [shutdown, unused] = async::watch::channel<int>(0);
    // Starting with no listeners must leave the route's sender alone, because the second start
    // uses the same route and has to settle it.
    auto serving = start_return_serving({}, settling_handler(), shutdown, route);  // none: nothing to serve
    std::vector<ReturnListener> one;
    // Moved in one by one, since a braced list would copy the listener.
    one.push_back(std::move(*listener));
    // A limit of 200 ms brings the expiry about quickly; the 5 s below only guard against no
    // outcome at all.
    serving = start_return_serving(std::move(one), settling_handler(), shutdown, route, std::chrono::milliseconds(200));
    auto outcome = co_await async::with_timeout(std::chrono::seconds(5), rx.recv());
    // Failures are returned as text, so the comparison at the end shows what happened in place of
    // the expiry.
    if (!outcome) co_return "no outcome: " + outcome.error().message;
    co_return outcome->has_value() ? "success" : outcome->error().message;
  };
  EXPECT_EQ(rt().block_on(run()),
            "Sign-in expired without a browser return. Check the original login before starting another attempt.");
}

// Uses the delivery client alone, against a server that answers one connection and then stops.
TEST(SignInReturn, DeliveryTakesTheAppsAnswerAsItIs) {
  boost::asio::io_context io;
  tcp::acceptor app(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto port = app.local_endpoint().port();
  std::string seen;
  std::thread serve([&] {
    tcp::socket s(io);
    app.accept(s);
    char buf[4096];
    boost::system::error_code ec;
    auto n = s.read_some(boost::asio::buffer(buf), ec);
    seen.assign(buf, n);
    // The redirect points elsewhere so that a client that followed it could not come back with the
    // 302.
    boost::asio::write(s, boost::asio::buffer(std::string("HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n")), ec);
  });
  DeliveryClient client;
  auto answer = rt().block_on(client.send("POST", "http://127.0.0.1:" + std::to_string(port) + "/cb?code=1",
                                          {{"host", "localhost:4242"}, {"content-type", "application/x-www-form-urlencoded"}},
                                          "state=s1"));
  // The thread writes `seen` without a lock, so it is joined before the text is read.
  serve.join();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 302u);
  EXPECT_TRUE(seen.starts_with("POST /cb?code=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("host: localhost:4242\r\n"), std::string::npos) << seen;
  EXPECT_TRUE(seen.ends_with("\r\n\r\nstate=s1")) << seen;
  app.close();
  // With the acceptor closed nothing answers on the port, and the client reports an error, not a
  // status.
  EXPECT_FALSE(rt().block_on(client.send("GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, "")));
}

}  // namespace
}  // namespace olva::core::acp
