#pragma once
// The Codex tool's own account, managed through its app server (`codex app-server`): one process
// per operation, spoken to in one-line JSON messages with fixed request ids, ending with a JSON
// result or one sentence for the person. The caller builds the command (here, through a saved
// connection, or on a machine) and bounds the call in time; abandoning the call kills the server.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/agents/sign_in_progress.h"

namespace olva::core::agents {

namespace codex_op {
/// Sign in with a ChatGPT device code; without `force_new` an account already signed in is kept.
struct DeviceSignIn {
  bool force_new = false;
};
/// Sign in with this API key and verify it; the key goes only into the sign-in request.
struct SaveApiKey {
  std::string_view key;
};
struct ReadAccount {};
/// The account summary and its rate limits.
struct ReadUsage {};
/// Sign out and verify that no login remains.
struct SignOut {};
}  // namespace codex_op

using CodexAccountOperation =
    std::variant<codex_op::DeviceSignIn, codex_op::SaveApiKey, codex_op::ReadAccount, codex_op::ReadUsage, codex_op::SignOut>;

/// Runs one account operation against a fresh app server. Success: the account status (the last
/// account read's result) or, for ReadUsage, the usage status {"account", "requiresOpenaiAuth",
/// "rateLimits"}. Device sign-in progress goes to `progress` (`Browser` with the code, `Completed`).
base::async::Task<base::Result<base::json::Value>> run_codex_account_operation(base::async::Command command,
                                                                               CodexAccountOperation operation,
                                                                               std::optional<ProgressSender> progress);

/// Writes one message as a compact JSON line; "Codex disconnected during sign-in: <why>" on failure.
base::async::Task<base::Result<void>> write_app_server_line(base::async::Child::Pipe& pipe, const base::json::Value& message);

/// "Codex stopped before the account operation completed", then " (<exit status>)" when known and
/// ": <the error line trimmed, first 300 characters>" when that is not empty.
std::string codex_stopped_message(const std::optional<base::async::ExitStatus>& status, std::string_view error_line);

}  // namespace olva::core::agents
