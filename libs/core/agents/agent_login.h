#pragma once
// Asking an agent's own tool whether one of its accounts is signed in: `claude auth status`, and
// the Codex app server's account read (also its rate limits, for usage). Each check is bounded in
// time and never fails outward: a problem is the check's answer.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/json/value.h"
#include "base/result.h"

namespace olva::core::agents {

/// "Agent support needs installation or repair. <agent> is not installed or its configured
/// launcher is missing. ..." for an agent whose own tool is not found.
std::string missing_agent_tool(std::string_view agent);

/// An agent's own tool on this computer: Claude's and Codex's through their variables and the
/// agent program search path, another catalogue agent's program along `PATH`.
std::optional<std::filesystem::path> find_agent_tool(std::string_view agent);

/// The agent tool's own command with the arguments: without a connection the tool as this computer
/// finds it; with one, that saved subscription connection's account (its folder and cleaned
/// environment). A provider connection fails with "This connection uses a saved provider integration".
/// With a machine, the tool there over `ssh` (through the machine's console program for a connection).
base::Result<base::async::Command> agent_connection_command(std::string_view agent, std::vector<std::string> args,
                                                            const std::optional<std::string>& connection,
                                                            const std::optional<std::string>& machine = std::nullopt);

enum class LoginState { signed_in, signed_out, unknown };

/// `claude auth status`'s JSON answer: "loggedIn" true (with exit code 0 when `need_success`) is
/// signed in, false signed out, anything else unknown.
LoginState read_agent_login_state(bool need_success, int exit_code, std::string_view out);

/// One account check's answer.
struct SignInOutcome {
  LoginState state = LoginState::unknown;
  /// Signed in: the account as the vendor names it ("Provider manages access" when a provider does).
  std::optional<std::string> name;
  /// Unknown: why, as one sentence.
  std::string reason;
};

/// How long one account check may take.
inline constexpr auto kAccountCheckLimit = std::chrono::seconds(15);

/// Checks the agent's own account (no connection) or a saved subscription connection's. None when
/// the agent's own tool is not there to ask.
base::async::Task<std::optional<SignInOutcome>> check_account_sign_in(std::string agent,
                                                                      std::optional<std::string> connection);

}  // namespace olva::core::agents
