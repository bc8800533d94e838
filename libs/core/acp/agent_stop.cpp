/*
 * Sends the driver a close command carrying a one-shot reply sender, then maps the reply, its loss
 * or the timeout to a result.
 */
#include "core/acp/agent_stop.h"

#include "base/async/timer.h"

namespace olva::core::acp {

namespace async = base::async;

async::Task<base::Result<void>> stop_agent(const CommandSender& commands, std::chrono::nanoseconds limit) {
  auto [reply_tx, reply_rx] = async::oneshot::channel<std::monostate>();
  CommandSender sender = commands;
  // A driver that has ended has nothing left to stop.
  if (!sender.try_send(AgentCommand{AgentCommand::Close{std::move(reply_tx)}})) co_return base::Result<void>{};
  auto reply = co_await async::with_timeout(std::chrono::duration_cast<async::Clock::duration>(limit), reply_rx.recv());
  if (reply) co_return base::Result<void>{};
  if (reply.error().kind == base::ErrorKind::timed_out)
    co_return base::fail(base::ErrorKind::timed_out, "The agent did not stop in time.");
  // A reply sender destroyed without an answer ends the wait early, so this error can come well
  // before `limit`.
  co_return base::fail(base::ErrorKind::closed, "The agent could not confirm it stopped.");
}

}  // namespace olva::core::acp
