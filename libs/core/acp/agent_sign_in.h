#pragma once
// Signing a coding agent in, giving it an API key, or signing it out, each within its time limit,
// and the process-wide cache of agents' sign-in statuses those operations mark stale. Codex signs in
// through its app server's device code, Claude through its own tool, every other agent over the
// agent protocol.

#include <chrono>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "base/result.h"
#include "core/agents/agent_accounts.h"
#include "core/agents/sign_in_progress.h"

namespace olva::core::acp {

/// How long a cached sign-in status is reused.
inline constexpr auto kLoginStatusLifetime = std::chrono::seconds(300);

/// The cached standing of (agent, connection, machine) while younger than five minutes.
std::optional<agents::Standing> cached_login_status(const std::string& agent, const std::optional<std::string>& connection,
                                                    const std::optional<std::string>& machine);
void remember_login_status(const std::string& agent, const std::optional<std::string>& connection,
                           const std::optional<std::string>& machine, agents::Standing standing);
/// Makes that entry stale, so the next status display asks the tool again.
void forget_login_status(const std::string& agent, const std::optional<std::string>& connection,
                         const std::optional<std::string>& machine);

/// Signs the agent in (`fresh`: even when it already reports an account).
base::async::Task<base::Result<void>> sign_in_agent(std::string agent, std::optional<std::string> machine,
                                                    std::optional<agents::ProgressSender> progress,
                                                    std::optional<std::string> connection, bool fresh,
                                                    agents::AnswerReceiver& answers);

/// `Starting`, then the sign-in (through the saved subscription connection when named) within 300
/// seconds; the channels close when it ends.
base::async::Task<base::Result<void>> sign_in_agent_connection(std::string agent, std::optional<std::string> connection,
                                                               std::optional<std::string> machine,
                                                               agents::AnswerReceiver answers,
                                                               std::optional<agents::ProgressSender> progress, bool force);

/// The person's API key for Claude or Codex, within 300 seconds; the channels close when it ends.
base::async::Task<base::Result<void>> save_agent_api_key(std::string agent, std::optional<std::string> machine,
                                                         agents::AnswerReceiver answers,
                                                         std::optional<agents::ProgressSender> progress);

/// Signs the agent out within 20 seconds.
base::async::Task<base::Result<void>> sign_out_agent_on_machine(std::string agent, std::optional<std::string> connection,
                                                                std::optional<std::string> machine);

}  // namespace olva::core::acp
