#pragma once
// Signing an agent in over the agent protocol itself: a short-lived agent process just for the
// sign-in, the methods it advertises offered to the person, the chosen one run, and a session
// opened to prove the agent usable. While a request waits, the agent's own requests are refused
// (this connection is only for authentication) and sign-in pages it prints on standard error are
// passed on to the person.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/child.h"
#include "base/async/mpsc.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/agents/sign_in_progress.h"

namespace olva::core::acp {

/// One line of the agent's output or error output, its end, or a read failure.
struct SignInLine {
  bool from_error_output = false;
  std::optional<std::string> line;  // none: the stream ended
  bool failed = false;
};

/// The agent program started for one sign-in. Dropping it ends the program.
struct SignInConnection {
  std::uint64_t last_id = 0;
  std::optional<base::async::Child> child;
  std::optional<base::async::Child::Pipe> input;
  std::optional<base::async::mpsc::Receiver<SignInLine>> lines;
  /// The readers of both output streams; declared last, so they end before the child goes.
  std::unique_ptr<base::async::TaskSet> readers;
};

/// Starts the agent's launch command line (environment words, program, arguments) with piped streams.
base::Result<SignInConnection> start_sign_in_connection(std::string_view command_line);

/// The first word of `text` (quotes and angle brackets trimmed) that is an https address whose
/// query has both "redirect_uri" and "state", normalized.
std::optional<std::string> find_sign_in_address(std::string_view text);

/// Sends one request and waits for its answer's result.
base::async::Task<base::Result<base::json::Value>> send_sign_in_request(SignInConnection& connection,
                                                                        std::string method, base::json::Value params,
                                                                        std::optional<agents::ProgressSender> progress);

/// The whole sign-in: `initialize`, the person's choice (`Choose`), `authenticate` (an API key
/// asked for where the method takes one), `session/new` in `folder`. Gives the typed key, if any.
base::async::Task<base::Result<std::optional<std::string>>> sign_in_over_agent_protocol(
    SignInConnection connection, std::string agent, std::string folder, std::optional<agents::ProgressSender> progress,
    agents::AnswerReceiver& answers);

}  // namespace olva::core::acp
