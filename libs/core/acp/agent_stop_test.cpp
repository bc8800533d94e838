#include "core/acp/agent_stop.h"

#include <gtest/gtest.h>

#include "base/async/timer.h"
#include "core/acp/agent_process.h"
#include "core/acp/peer_agent_test_support.h"

namespace olva::core::acp {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace async = base::async;
using async::Task;

/// A session driver standing in: takes one command and does `act` with its reply sender.
enum class Act { confirm, drop, ignore };

Task<base::Result<void>> stop_with(Act act, std::chrono::nanoseconds limit = kStopLimit) {
  auto [tx, rx] = async::mpsc::unbounded_channel<AgentCommand>();
  auto driver = [](CommandReceiver rx, Act act) -> Task<void> {
    auto command = co_await rx.recv();
    if (!command) co_return;
    auto* close = std::get_if<AgentCommand::Close>(&command->value);
    if (!close) co_return;
    if (act == Act::confirm) (void)close->done.send(std::monostate{});
    if (act == Act::ignore) co_await async::sleep(10s);
  };
  async::TaskSet drivers;
  drivers.spawn(driver(std::move(rx), act));
  auto result = co_await stop_agent(tx, limit);
  co_await drivers.shutdown();
  co_return result;
}

TEST(AgentStop, TheDriversAnswerOrItsSilenceDecides) {
  EXPECT_TRUE(rt().block_on(stop_with(Act::confirm)));
  auto t0 = async::Clock::now();
  EXPECT_EQ(rt().block_on(stop_with(Act::drop)).error().message, "The agent could not confirm it stopped.");
  EXPECT_LT(async::Clock::now() - t0, 1s);
  t0 = async::Clock::now();
  EXPECT_EQ(rt().block_on(stop_with(Act::ignore, 300ms)).error().message, "The agent did not stop in time.");
  EXPECT_GE(async::Clock::now() - t0, 300ms);
  // A driver that has ended: stopped already, without waiting.
  auto [tx, rx] = async::mpsc::unbounded_channel<AgentCommand>();
  { auto gone = std::move(rx); }
  t0 = async::Clock::now();
  EXPECT_TRUE(rt().block_on(stop_agent(tx)));
  EXPECT_LT(async::Clock::now() - t0, 1s);
}

/// Runs `script` with sh and watches it end; `tail` is what the stderr follower delivers (none:
/// it ends without a word), `started` whether the session had opened.
std::expected<void, olva::acp::RpcError> watch(const std::string& script, std::optional<std::string> tail, bool started,
                                               bool* ended_after = nullptr) {
  auto run = [](std::string script, std::optional<std::string> tail, bool started, bool* ended_after)
      -> Task<std::expected<void, olva::acp::RpcError>> {
    auto child = async::Command("sh").args({"-c", script}).spawn(co_await boost::asio::this_coro::executor);
    if (!child) co_return std::unexpected(olva::acp::internal_error(child.error().message));
    auto [tx, rx] = async::oneshot::channel<std::string>();
    if (tail) (void)tx.send(*tail);
    else if (!started) { auto dropped = std::move(tx); }
    SessionCells cells;
    cells.started.store(started);
    cells.ended.store(true);
    // With no tail and an open session the follower is kept silent: an exit of 0 must not wait.
    auto result = co_await async::with_timeout(5s, watch_agent_exit(*child, rx, cells));
    if (ended_after) *ended_after = cells.ended.load();
    if (!result) co_return std::unexpected(olva::acp::internal_error("the watch did not end: " + result.error().message));
    co_return std::move(*result);
  };
  return rt().block_on(run(script, std::move(tail), started, ended_after));
}

std::string data(const std::expected<void, olva::acp::RpcError>& r) {
  EXPECT_FALSE(r);
  if (r || !r.error().data || !r.error().data->is_string()) return "?";
  EXPECT_EQ(r.error().code, -32603);
  return r.error().data->as_string();
}

TEST(AgentProcessWatch, ARealChildsEndBecomesTheWatchsResult) {
  bool ended = false;
  EXPECT_TRUE(watch("exit 0", std::nullopt, true, &ended));
  EXPECT_TRUE(ended);  // left as it was
  EXPECT_EQ(data(watch("exit 1", std::nullopt, false, &ended)), "Process exited with exit code: 1");
  EXPECT_FALSE(ended);
  EXPECT_EQ(data(watch("exit 1", "", false)), "Process exited with exit code: 1");
  EXPECT_EQ(data(watch("exit 3", "the model server refused us", false)),
            "Process exited with exit code: 3: the model server refused us");
  // Once the session opened, what it printed goes to the log instead.
  EXPECT_EQ(data(watch("exit 3", "printed", true)), "Process exited with exit code: 3");
  EXPECT_EQ(data(watch("kill -9 $$", std::nullopt, false)), "Process exited with signal: 9");
}

}  // namespace
}  // namespace olva::core::acp
