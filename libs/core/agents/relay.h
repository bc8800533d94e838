#pragma once
// The relay request "_olva/relay": an agent-side peer asks this computer's console program to run
// one of three commands and gets its output and exit code back. Only the sender's own conversation
// may be named, only options that cannot widen what the agent may do pass, and every run has a
// time limit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/rpc.h"
#include "base/async/runtime.h"
#include "base/json/record.h"
#include "base/result.h"

namespace olva::core::agents::relay {

/// The relayable console commands.
enum class Relayed { intercept, ls, pane_rename };
OLVA_JSON_ENUM(Relayed, "intercept", "ls", "pane-rename")

/// The parameters of "_olva/relay".
struct Ask {
  Relayed command = Relayed::ls;
  std::vector<std::string> args;
  std::optional<std::string> stdin_text;
};
OLVA_JSON_RECORD(Ask, command, args, (stdin_text, base::json::rename("stdin")))

/// The result of a relay request that ran its command.
struct Answer {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t code = 0;
};
OLVA_JSON_RECORD(Answer, (stdout_text, base::json::rename("stdout")), (stderr_text, base::json::rename("stderr")),
                 code)

inline constexpr std::string_view kRelayMethod = "_olva/relay";
inline constexpr auto kRelayTimeLimit = std::chrono::seconds(300);

/// What the connection the request came in on is about: the conversation it carries and the pane
/// that shows it, when there is one.
struct RelayScope {
  std::string conversation;
  std::optional<std::string> pane;
};

/// How the handler takes one incoming request.
struct RelayRoute {
  enum class Kind { declined, accepted, failed };
  Kind kind = Kind::declined;
  Ask ask;         // when accepted
  olva::acp::RpcError error;  // when failed
};

/// Reads `Ask` from request parameters (a one-key object with null as its value also names a
/// command); the reader's message on failure.
base::Result<Ask> read_ask(const base::json::Value& params);

/// Routes one incoming request: another method is declined; parameters that do not read as `Ask`
/// fail with -32602 "Invalid params" and data {"error", "json", "phase": "deserialization"}; an Ask
/// whose words leave the sender's scope fails with -32602 and the phase "permission"; otherwise
/// the request is accepted for `answer_relay`.
RelayRoute route_relay_request(std::string_view method, const base::json::Value& params, const RelayScope& scope);

/// The console program's words for an Ask, or why they are refused: `intercept` must name the
/// sender's own conversation (or its pane) and may carry only --model, --mode, --effort, --json,
/// --interrupt, --no-wait, --options and --decline; `pane rename` takes only the new label (the
/// sender's own pane); `ls` takes nothing.
base::Result<std::vector<std::string>> relay_command_words(const Ask& ask, const RelayScope& scope);

/// The console program that answers relays here: `OLVA_LOCAL_RUNTIME` when set, the running program
/// when it is `olva`, an `olva` beside it, else one on the search path.
std::optional<std::filesystem::path> locate_local_runtime();

/// The reply of one relay request: the Answer, or a JSON-RPC error.
struct RelayReply {
  std::optional<Answer> answer;
  olva::acp::RpcError error;
};

/// Runs the command (words checked again) with `program`, stdin piped from the Ask's text or the
/// null device, both outputs captured, within `limit`; a missing program is "this machine has no
/// olva to answer with".
base::async::Task<RelayReply> answer_relay(Ask ask, RelayScope scope, std::optional<std::filesystem::path> program,
                                           std::chrono::milliseconds limit = kRelayTimeLimit);

}  // namespace olva::core::agents::relay
