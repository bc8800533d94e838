#pragma once
// The error of an agent start: the command line could not be read, the agent failed to start or
// to open its session (or a fork failed), it needs its user signed in, or its connection is gone.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/rpc.h"
#include "base/result.h"
#include "base/text.h"

namespace olva::core::acp {

using base::debug_quoted;

/// One sign-in method an agent offers.
struct AuthChoice {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool operator==(const AuthChoice&) const = default;
};

/// Why an agent could not be started or asked for something; see to_string() for the texts.
struct AgentStartError {
  /// The configured command line could not be read into a program and its arguments.
  struct Command {
    std::string command;
    std::string reason;
    bool operator==(const Command&) const = default;
  };
  /// Starting, the handshake, the session opening or a fork failed; the text says why.
  struct Start {
    std::string text;
    bool operator==(const Start&) const = default;
  };
  /// The agent opens no session until its user signs in with one of `methods`.
  struct NeedsAuth {
    std::string agent;
    std::string said;
    std::vector<AuthChoice> methods;
    bool operator==(const NeedsAuth&) const = default;
  };
  /// The connection to the agent's session is gone.
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  /// A refusal shown as it is.
  struct Refused {
    std::string text;
    bool operator==(const Refused&) const = default;
  };

  std::variant<Command, Start, NeedsAuth, Closed, Refused> value;

  static AgentStartError start(std::string text) { return {Start{std::move(text)}}; }
  static AgentStartError closed() { return {Closed{}}; }
  bool operator==(const AgentStartError&) const = default;

  /// The text a person reads: "could not parse the agent command "..": <reason>", "the agent
  /// failed to start or handshake: <text>", "<agent> is not signed in: <said>", "the agent
  /// connection is gone", or a refusal's own text.
  [[nodiscard]] std::string to_string() const;
  /// The variant and its fields by name, for log records.
  [[nodiscard]] std::string debug() const;
  /// As a base::Error with to_string() as its message.
  [[nodiscard]] base::Error to_error() const;
};


/// How an agent's error answer is described: a string data trimmed; an object's non-blank
/// "details", else its non-blank "data", trimmed; else the message.
std::string agent_error_text(const olva::acp::RpcError& error);

/// The error of a start whose connection ended with `error`: NeedsAuth for the sign-in code
/// (-32000) or an internal error whose data's "errorKind" is "authentication_failed" or
/// "oauth_org_not_allowed"; else Start "<quoted command line> said: <description>".
AgentStartError agent_launch_failure(std::string_view command_line, const olva::acp::RpcError& error,
                                       std::vector<AuthChoice> methods);

}  // namespace olva::core::acp
