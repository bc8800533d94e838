/*
 * Turns an agent's failed start into an error value, and that value into text.
 * agent_launch_failure sorts an RPC error into a sign-in need or a plain start failure, taking its
 * wording from agent_error_text; to_string, debug and to_error then read the stored variant.
 * Nothing here keeps state between calls.
 */
#include "core/acp/start_error.h"

#include <cstdint>
#include <cstdio>

#include "base/json/write.h"
#include "base/text.h"

namespace olva::core::acp {

std::string AgentStartError::to_string() const {
  // std::visit needs an overload for every alternative, so a new variant member will not compile
  // until it is handled here and in debug().
  struct Text {
    std::string operator()(const Command& c) const {
      return "could not parse the agent command " + debug_quoted(c.command) + ": " + c.reason;
    }
    std::string operator()(const Start& s) const { return "the agent failed to start or handshake: " + s.text; }
    std::string operator()(const NeedsAuth& n) const { return n.agent + " is not signed in: " + n.said; }
    std::string operator()(const Closed&) const { return "the agent connection is gone"; }
    std::string operator()(const Refused& r) const { return r.text; }
  };
  return std::visit(Text{}, value);
}

std::string AgentStartError::debug() const {
  struct Debug {
    std::string operator()(const Command& c) const {
      return "Command { command: " + debug_quoted(c.command) + ", reason: " + debug_quoted(c.reason) + " }";
    }
    std::string operator()(const Start& s) const { return "Start(" + debug_quoted(s.text) + ")"; }
    std::string operator()(const NeedsAuth& n) const {
      std::string methods;
      for (const auto& m : n.methods) {
        if (!methods.empty()) methods += ", ";
        methods += "AuthChoice { id: " + debug_quoted(m.id) + ", name: " + debug_quoted(m.name) + ", description: " +
                   (m.description ? "Some(" + debug_quoted(*m.description) + ")" : std::string("None")) + " }";
      }
      return "NeedsAuth { agent: " + debug_quoted(n.agent) + ", said: " + debug_quoted(n.said) + ", methods: [" + methods + "] }";
    }
    std::string operator()(const Closed&) const { return "Closed"; }
    std::string operator()(const Refused& r) const { return "Refused(" + debug_quoted(r.text) + ")"; }
  };
  return std::visit(Debug{}, value);
}

base::Error AgentStartError::to_error() const {
  // Only a lost connection gets its own kind, so callers can tell it from other failures without
  // reading the text.
  auto kind = std::holds_alternative<Closed>(value) ? base::ErrorKind::closed : base::ErrorKind::other;
  return base::Error(kind, to_string());
}

std::string agent_error_text(const olva::acp::RpcError& error) {
  if (!error.data) return error.message;
  const auto& data = *error.data;
  if (data.is_string()) return std::string(base::trim_unicode_space(data.as_string()));
  if (data.is_object()) {
    // The order sets the preference; a missing, non-string or blank member is passed over, so
    // {"details": " ", "data": "x"} gives "x".
    for (const char* key : {"details", "data"}) {
      const auto* member = data.find(key);
      if (member && member->is_string()) {
        auto trimmed = base::trim_unicode_space(member->as_string());
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  return error.message;
}

AgentStartError agent_launch_failure(std::string_view command_line, const olva::acp::RpcError& error,
                                       std::vector<AuthChoice> methods) {
  bool needs_auth = error.code == olva::acp::kAuthRequired;
  // The order of the tests matters: data must be present and an object before find is called on
  // it.
  if (!needs_auth && error.code == olva::acp::kInternalError && error.data && error.data->is_object()) {
    const auto* kind = error.data->find("errorKind");
    needs_auth = kind && kind->is_string() &&
                 (kind->as_string() == "authentication_failed" || kind->as_string() == "oauth_org_not_allowed");
  }
  if (needs_auth)
    return {AgentStartError::NeedsAuth{std::string(command_line), agent_error_text(error), std::move(methods)}};
  // The offered methods are dropped on this path, as a Start carries only text.
  return AgentStartError::start(debug_quoted(command_line) + " said: " + agent_error_text(error));
}

}  // namespace olva::core::acp
