/*
 * Runs blocking service calls from tasks against a test peer. One test follows a result back to
 * its awaiting task. The other lets a timeout win and checks that the blocking job still ends and
 * leaves no trace in the reachability record.
 */
#include "client/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/async/timer.h"
#include "client/api.h"
#include "client/reachability.h"
#include "client/test_support/service_peer.h"

namespace olva::client {
namespace {

using base::json::Object;
using base::json::Value;

TEST(AsyncRequests, ResultComesBackToTheTask) {
  test::ServicePeer peer;
  ApiClient api = new_api_client(peer.base());
  api.token = "t";
  base::async::Runtime rt(2, 2);
  auto who = rt.block_on([&]() -> base::async::Task<ClientResult<Value>> {
    co_return co_await run_request([api] { return api_get<Value>(api, "/v1/whoami"); });
  }());
  ASSERT_TRUE(who) << who.error().describe();
  EXPECT_EQ(who->find("account_id")->as_string(), "acct-1");
}

TEST(AsyncRequests, AbandonedRequestStopsAndRecordsNothing) {
  test::ServicePeer peer;
  peer.route(Object{{"path", "/v1/slow"}, {"fault", Object{{"silence", true}}}});
  ApiClient api = new_api_client(peer.base());
  base::async::Runtime rt(2, 2);
  // Shared by value with the job, which can still be running after block_on has returned and so
  // must not hold references to locals.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto started = std::chrono::steady_clock::now();
  auto r = rt.block_on(base::async::with_timeout(std::chrono::milliseconds(300), run_request([api, ended] {
                                                   auto answer = api_exchange(api, "GET", "/v1/slow");
                                                   // Set after the exchange returns, so it shows that
                                                   // the blocking call itself came back, not just that
                                                   // the task stopped waiting.
                                                   ended->store(true);
                                                   return answer;
                                                 })));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrorKind::timed_out);
  // The abandoned exchange ends soon after on its own, and records nothing.
  while (!ended->load() && std::chrono::steady_clock::now() - started < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ended->load());
  EXPECT_FALSE(server_reachability(api.base)->last_started());
}

}  // namespace
}  // namespace olva::client
