/*
 * Tests the return handler, the start and the wait, first singly and then joined. The handler
 * tests call it directly with a Route, which keeps the receiving end of the outcome channel, while
 * App plays the app's callback server and records what was delivered. So each return can be judged
 * from three sides: the page, the waiter's outcome and the app's request. The LocalSshd tests run
 * a whole sign-in through start, tunnel, browser request and wait, and the last test covers waits
 * that need no browser.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/async/timer.h"
#include "core/acp/local_sshd_test_support.h"
#include "core/acp/sign_in_return_test_support.h"
#include "core/acp/sign_in_return.h"

namespace olva::core::acp {
namespace {

using namespace testing;
using boost::asio::ip::tcp;
using async::Task;
using base::testing::ScopedEnv;
using base::testing::TempDir;

/// An app's callback server on 127.0.0.1: answers every request with `status` and keeps what it
/// received.
class App {
 public:
  // Port 0 lets the system choose a free port. The thread starts in the constructor's body, when
  // all members exist, including the mutex and list declared after it.
  explicit App(unsigned status) : status_(status), acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        std::string got;
        char buf[4096];
        for (;;) {
          auto n = s.read_some(boost::asio::buffer(buf), ec);
          got.append(buf, n);
          // Bytes that came with an error are already appended, so a client that closes early is
          // still recorded with what it sent.
          if (ec) break;
          auto end = got.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          // 16 is the length of "content-length: ". The search is for lower case, and a request
          // without the header counts as having no body.
          auto cl = got.find("content-length: ");
          std::size_t want = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
          // Complete once the headers, the 4 bytes of the blank line and the announced body are
          // in; a body may arrive in a later read than its headers.
          if (got.size() >= end + 4 + want) break;
        }
        {
          // Recorded before the answer is written, so whoever has the answer will also find the
          // request in seen().
          std::lock_guard lock(mutex_);
          seen_.push_back(got);
        }
        std::string answer = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        boost::asio::write(s, boost::asio::buffer(answer), ec);
      }
    });
  }
  ~App() {
    // Must come before the connect. Otherwise the thread could take the connection for a request
    // and go back to accept, where nothing would wake it and the join would hang.
    stop_ = true;
    {
      // Wakes the blocked accept, which then sees the stop.
      boost::system::error_code ec;
      tcp::socket poke(io_);
      poke.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port()), ec);
    }
    thread_.join();
  }
  std::uint16_t port() { return port_ = acceptor_.local_endpoint().port(); }
  std::vector<std::string> seen() {
    // A copy is returned, since the server thread may add to the list as soon as the lock is gone.
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  unsigned status_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

/// A route for the callback http://localhost:4242/cb?x=1 with state "s1", delivered to `app`.
struct Route {
  std::shared_ptr<ReturnRoute> route = std::make_shared<ReturnRoute>();
  std::pair<async::oneshot::Sender<SignInOutcome>, async::oneshot::Receiver<SignInOutcome>> channel =
      async::oneshot::channel<SignInOutcome>();
  // A short name for the receiving half, which stays here when the sender moves into the route.
  async::oneshot::Receiver<SignInOutcome>& outcome = channel.second;
  Route(const std::string& callback, const std::string& app_callback) {
    // The callback must parse, or this dereference is invalid. `app_callback` is kept as text so
    // that a test can pass one that does not parse.
    route->callback = *base::parse_url(callback);
    route->state = "s1";
    route->app_callback = app_callback;
    // From here the route holds the sender, as the handler expects of a sign-in still waiting for
    // its return.
    route->slot.emplace(std::move(channel.first));
  }
  // The slot is read without its mutex, so call this only when no handler is running on the route.
  bool pending() { return route->slot.has_value(); }
};

ReturnRequest request(std::string method, std::string target, std::string host = "localhost:4242", std::string body = {},
                      std::optional<std::string> type = std::nullopt) {
  ReturnRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  // Header names are capitalised here while the handler asks in lower case, so these tests also
  // rely on its lookup ignoring case.
  r.headers.emplace_back("Host", std::move(host));
  if (type) r.headers.emplace_back("Content-Type", *type);
  r.body = std::move(body);
  return r;
}

// Runs the handler to its end, so the slot, the outcome and the app's record can be checked
// straight afterwards.
ReturnPage handle(const Route& r, ReturnRequest req) { return rt().block_on(handle_sign_in_return(std::move(req), r.route)); }

TEST(SignInReturnHandler, RefusesEveryReturnThatIsNotTheSignInsOwnWithoutSettlingIt) {
  App app(200);
  // One route serves all the cases: a wrong request that used up the slot would fail its own
  // pending() check and those after it.
  Route r("http://localhost:4242/cb?x=1", "http://127.0.0.1:" + std::to_string(app.port()) + "/cb?x=1");
  const char* mismatch = "This return does not match the sign-in.";
  // The type is right but the state is missing, so getting the body's message rather than the
  // mismatch shows that completeness is checked first.
  ReturnRequest oversized = request("POST", "/cb?x=1", "localhost:4242", "", "application/x-www-form-urlencoded");
  oversized.body_complete = false;
  // `what` names the case in a failure. The long target is 21 characters plus 16384 of padding,
  // 16405 in all and so over the limit.
  struct Case {
    const char* what;
    ReturnRequest req;
    unsigned status;
    const char* text;
  } cases[] = {
      {"method", request("PUT", "/cb?x=1&state=s1"), 400, mismatch},
      {"path", request("GET", "/cb/?x=1&state=s1"), 400, mismatch},
      {"path case", request("GET", "/CB?x=1&state=s1"), 400, mismatch},
      {"host by address", request("GET", "/cb?x=1&state=s1", "127.0.0.1:4242"), 400, mismatch},
      {"host with a control byte", request("GET", "/cb?x=1&state=s1", "localhost:4242\x01"), 400, mismatch},
      {"long target", request("GET", "/cb?x=1&state=s1&pad=" + std::string(16384, 'a')), 400, mismatch},
      {"body over the limit", oversized, 400, "Invalid sign-in return."},
      {"post without a type", request("POST", "/cb?x=1", "localhost:4242", "state=s1"), 400, "Invalid sign-in return format."},
      {"type in capitals", request("POST", "/cb?x=1", "localhost:4242", "state=s1", "Application/x-www-form-urlencoded"), 400,
       "Invalid sign-in return format."},
      {"space before ;", request("POST", "/cb?x=1", "localhost:4242", "state=s1", "application/x-www-form-urlencoded ; a=b"), 400,
       "Invalid sign-in return format."},
      {"no state", request("GET", "/cb?x=1"), 400, mismatch},
      {"other state", request("GET", "/cb?x=1&state=s2"), 400, mismatch},
      {"state twice, query and body", request("POST", "/cb?x=1&state=s1", "localhost:4242", "state=s1",
                                              "application/x-www-form-urlencoded"), 400, mismatch},
      {"callback parameter missing", request("GET", "/cb?state=s1"), 400, mismatch},
      {"callback parameter repeated", request("GET", "/cb?x=1&x=1&state=s1"), 400, mismatch},
      {"callback parameter different", request("GET", "/cb?x=2&state=s1"), 400, mismatch},
      {"callback parameter only in the body", request("POST", "/cb?state=s1", "localhost:4242", "x=1",
                                                      "application/x-www-form-urlencoded"), 400, mismatch},
  };
  for (auto& c : cases) {
    auto page = handle(r, c.req);
    EXPECT_EQ(page.status, c.status) << c.what;
    EXPECT_EQ(page.body, c.text) << c.what;
    EXPECT_TRUE(r.pending()) << c.what;
  }
  // Not one of the refused requests was passed on to the app.
  EXPECT_TRUE(app.seen().empty());

  // The right one after all the wrong ones: a POST whose type has a charset, the state in its body.
  auto page = handle(r, request("POST", "/cb?x=1&code=c%2B1", "localhost:4242", "state=s1",
                                "application/x-www-form-urlencoded; charset=utf-8"));
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.body, "Browser response delivered. Return to Olva; the app still needs to confirm access.");
  EXPECT_EQ(page.headers, return_page(200, "").headers);
  // There are two layers: the outer result says whether the channel gave anything, the inner one
  // whether the sign-in succeeded.
  auto outcome = rt().block_on(r.outcome.recv());
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  ASSERT_EQ(app.seen().size(), 1u);
  const auto delivered = app.seen()[0];
  // The code arrives as "c%2B1", not "c+1": decoding serves the checks and leaves the delivered
  // query alone.
  EXPECT_TRUE(delivered.starts_with("POST /cb?x=1&code=c%2B1 HTTP/1.1\r\n")) << delivered;
  // The connection goes to App's own port, yet the host header still names the callback the
  // browser was sent to.
  EXPECT_NE(delivered.find("host: localhost:4242\r\n"), std::string::npos) << delivered;
  EXPECT_NE(delivered.find("content-type: application/x-www-form-urlencoded; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(delivered.ends_with("\r\n\r\nstate=s1")) << delivered;

  // A return that would have matched is now turned away and not delivered, so the app's count
  // stays at 1.
  auto again = handle(r, request("GET", "/cb?x=1&state=s1"));
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, "This sign-in return has already been received.");
  EXPECT_EQ(app.seen().size(), 1u);
}

// Runs the same valid return against different answers. A 302 counts as success like a 200, a 400
// is a rejection, and no server at all is reported as unreachable.
TEST(SignInReturnHandler, TheAppsAnswerSettlesTheOutcome) {
  struct Case {
    std::optional<unsigned> app_status;  // none: nothing listens
    unsigned page;
    const char* outcome;  // null: success
  } cases[] = {
      {302, 200, nullptr},
      {200, 200, nullptr},
      {400, 502, "The app rejected the browser return. Check the original login before trying again."},
      {std::nullopt, 502,
       "Could not reach the app's sign-in callback. Check that the original login is still running on its machine."},
  };
  for (const auto& c : cases) {
    std::optional<App> app;
    // Nothing listens on this port, so delivery cannot connect. A case with a status replaces the
    // address with a running App's.
    std::string address = "http://127.0.0.1:" + std::to_string(base::testing::free_loopback_port()) + "/cb";
    if (c.app_status) {
      app.emplace(*c.app_status);
      address = "http://127.0.0.1:" + std::to_string(app->port()) + "/cb";
    }
    // The default port: the browser names the host alone, and a GET may carry the state in a body.
    Route r("http://localhost/cb", address);
    auto page = handle(r, request("GET", "/cb", "localhost", "state=s1"));
    EXPECT_EQ(page.status, c.page);
    // Both kinds of failure show the browser the same page; the particular reason goes to the
    // waiter alone.
    if (c.page == 502) EXPECT_EQ(page.body, "The browser return could not be delivered. Return to Olva for details.");
    // The handler sent the outcome before its page came back, so it is already in the channel
    // here.
    auto outcome = rt().block_on(r.outcome.recv());
    ASSERT_TRUE(outcome);
    if (c.outcome) EXPECT_EQ(outcome->error().message, c.outcome);
    else EXPECT_TRUE(*outcome) << outcome->error().message;
    if (app) {
      ASSERT_EQ(app->seen().size(), 1u);
      EXPECT_TRUE(app->seen()[0].starts_with("GET /cb HTTP/1.1\r\n")) << app->seen()[0];  // no query added
    }
  }
  // The return passes all the checks and takes the slot; the unusable address is noticed only at
  // delivery, so the page is a 502 and not a 400.
  Route unusable("http://localhost/cb", "not a url");
  EXPECT_EQ(handle(unusable, request("GET", "/cb?state=s1", "localhost")).status, 502u);
  EXPECT_EQ(rt().block_on(unusable.outcome.recv())->error().message, "Invalid sign-in return connection");
}

/// Sends one GET to 127.0.0.1:`port` naming `host` and gives the whole answer.
std::string browse(std::uint16_t port, const std::string& target, const std::string& host) {
  return ask("127.0.0.1", port, "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

bool bindable(std::uint16_t port) { return testing::bindable("127.0.0.1", port); }

std::string link_for(std::uint16_t port) {
  return "https://id.example/authorize?redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fcb&state=s1";
}

TEST_F(LocalSshd, ABrowserReturnTravelsThroughTheTunnelAndTheWaitGetsItsOutcome) {
  TempDir home;
  // Points OLVA_HOME at the temporary directory while the test runs.
  ScopedEnv olva_home("OLVA_HOME", home.path().string());
  auto port = static_cast<std::uint16_t>(base::testing::free_loopback_port());
  auto started = rt().block_on(start_browser_sign_in(link_for(port), "olva-test"));
  ASSERT_TRUE(started) << started.error().message;
  auto handle = *started;
  ASSERT_TRUE(handle->listening);
  // The app's machine is this one, so its callback at 127.0.0.1:port through the tunnel is this
  // sign-in's own listener again: the delivered return finds the sign-in settled (409), which the
  // relay takes as the app's refusal.
  auto page = browse(port, "/cb?state=s1&code=abc", "127.0.0.1:" + std::to_string(port));
  // The first handler run is still awaiting delivery while the second answers 409. If the slot's
  // lock were held during delivery, the two would wait on each other.
  EXPECT_TRUE(page.starts_with("HTTP/1.1 502")) << page;
  EXPECT_TRUE(page.ends_with("The browser return could not be delivered. Return to Olva for details.")) << page;
  // The wait begins after the sign-in has been settled; the channel has kept the outcome for it.
  auto outcome = rt().block_on(wait_for_sign_in_return(handle));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "The app rejected the browser return. Check the original login before trying again.");
  // The wait does not return before the listener is gone, so the port can be bound at once.
  EXPECT_TRUE(bindable(port));
  // The first wait left its marker in the handle, so a second one is refused rather than given the
  // same outcome again.
  EXPECT_EQ(rt().block_on(wait_for_sign_in_return(handle)).error().message,
            "This sign-in is already being waited on or has ended");
}

TEST_F(LocalSshd, AnInterruptedWaitIsCancelledAndFreesThePort) {
  TempDir home;
  ScopedEnv olva_home("OLVA_HOME", home.path().string());
  auto port = static_cast<std::uint16_t>(base::testing::free_loopback_port());
  auto handle = rt().block_on(start_browser_sign_in(link_for(port), "olva-test"));
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_FALSE(bindable(port));
  // Stands in for Ctrl-C: the wait treats the end of this task, here after 100 ms, as the
  // interrupt.
  auto soon = []() -> Task<void> { co_await async::sleep(std::chrono::milliseconds(100)); };
  auto t0 = async::Clock::now();
  auto outcome = rt().block_on(wait_for_sign_in_return(*handle, soon));
  // No return ever comes, so ending within 2 s shows that the interrupt ended the wait.
  EXPECT_LT(async::Clock::now() - t0, std::chrono::seconds(2));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "Sign-in cancelled");
  EXPECT_TRUE(bindable(port));
}

TEST(SignInReturnWait, ASignInThatExpectsNoReturnEndsAtOnce) {
  // Without a machine even a loopback callback is the app's own to receive.
  auto handle = rt().block_on(start_browser_sign_in(link_for(4242), std::nullopt));
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_FALSE((*handle)->listening);
  // A coroutine that records a failure if the wait ever runs its interrupt; with nothing listening
  // the wait must return before that.
  auto never = []() -> Task<void> {
    ADD_FAILURE() << "the interrupt was listened for";
    co_return;
  };
  EXPECT_TRUE(rt().block_on(wait_for_sign_in_return(*handle, never)));
  // Without a machine the link is still read, and its error comes back in place of a handle.
  EXPECT_EQ(rt().block_on(start_browser_sign_in("olva-login://open", std::nullopt)).error().message, "The sign-in link has no URL");

  // Every holder of the sender gone without a word.
  auto closed = std::make_shared<SignInReturn>();
  auto [tx, rx] = async::oneshot::channel<SignInOutcome>();
  auto [shutdown, unused] = async::watch::channel<int>(0);
  // The list of serving sets is empty, so the wait has nothing to join and only the channel
  // matters.
  closed->serving = Listening{{}, std::move(shutdown), std::move(rx)};
  { auto drop = std::move(tx); }
  // Far later than the closed channel. A wait that missed the closing would end as "Sign-in
  // cancelled" after 10 s instead.
  auto later = []() -> Task<void> { co_await async::sleep(std::chrono::seconds(10)); };
  EXPECT_EQ(rt().block_on(wait_for_sign_in_return(closed, later)).error().message, "The sign-in return connection closed");
}

}  // namespace
}  // namespace olva::core::acp
