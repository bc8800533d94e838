#pragma once
// Asking a running agent's session driver to end the agent, and waiting a bounded time for it to
// confirm. Ending the session (and so the process) is the driver's work; nothing is killed here.

#include <chrono>

#include "base/async/runtime.h"
#include "base/result.h"
#include "core/acp/agent_events.h"

namespace olva::core::acp {

/// How long the driver has to confirm a stop; longer than its own wait for `session/close`.
inline constexpr std::chrono::seconds kStopLimit{8};

/// Sends the stop command on `commands` and waits for the driver's confirmation: success when it
/// confirms or has already ended; "The agent could not confirm it stopped." when it drops the
/// reply; "The agent did not stop in time." after `limit`.
base::async::Task<base::Result<void>> stop_agent(const CommandSender& commands,
                                                 std::chrono::nanoseconds limit = kStopLimit);

}  // namespace olva::core::acp
