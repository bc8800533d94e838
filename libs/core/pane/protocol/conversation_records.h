#pragma once
// Records that describe a conversation pane and the turns of its agent, as the pane server sends
// them to its clients.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/pane/protocol/frame.h"
#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol {

/// The conversation's status.
enum class ConversationStatus { starting, idle, working, stopping, blocked, ended };
OLVA_JSON_ENUM(ConversationStatus, "Starting", "Idle", "Working", "Stopping", "Blocked", "Ended")

namespace shell_directory {
/// The other machine's home folder.
struct Home {};
OLVA_JSON_RECORD(Home)
/// A folder on the other machine.
struct Path {
  std::string path;
};
OLVA_JSON_RECORD(Path, path)
}  // namespace shell_directory

/// A folder on another machine.
struct ShellDirectory : std::variant<shell_directory::Home, shell_directory::Path> {
  using variant::variant;
};
OLVA_JSON_UNION(ShellDirectory, json::internally_tagged("type"))

namespace activity {
/// The agent is working on `doing` since `since_ms` (Unix milliseconds).
struct Working {
  std::string doing;
  std::uint64_t since_ms = 0;
};
OLVA_JSON_RECORD(Working, doing, since_ms)
/// The agent is idle since `since_ms`.
struct Idle {
  std::uint64_t since_ms = 0;
  std::optional<std::string> still;
};
OLVA_JSON_RECORD(Idle, since_ms, still)
}  // namespace activity

/// What the agent is doing now.
struct Activity : std::variant<activity::Working, activity::Idle> {
  using variant::variant;
};
OLVA_JSON_UNION(Activity, json::internally_tagged("state"))

/// The state of a conversation pane as a whole.
struct Summary {
  std::string id;
  std::string agent;
  std::string cwd;
  ConversationStatus status = ConversationStatus::starting;
  std::string session_id;
  std::string title;
  std::uint32_t frames = 0;
  std::uint32_t waiting = 0;
  std::optional<std::string> via;
  std::optional<ShellDirectory> via_dir;
  std::string version;
  bool can_upgrade = false;
  bool can_fork = false;
  std::optional<std::string> conversation;
  std::vector<std::string> shares;
  std::optional<Activity> activity;
};
OLVA_JSON_RECORD(Summary, id, agent, cwd, status, session_id, title, frames, waiting, (via, json::defaulted),
                 (via_dir, json::defaulted), (version, json::defaulted), (can_upgrade, json::defaulted),
                 (can_fork, json::defaulted), (conversation, json::defaulted), (shares, json::defaulted),
                 (activity, json::defaulted))

namespace recovery {
struct SignIn {};
OLVA_JSON_RECORD(SignIn)
struct Setup {};
OLVA_JSON_RECORD(Setup)
/// The organization's credits ran out; the failure ends once the agent works again.
struct Credits {
  std::string organization;
};
OLVA_JSON_RECORD(Credits, organization)
/// Nobody pays for the agent yet.
struct Payer {};
OLVA_JSON_RECORD(Payer)
}  // namespace recovery

/// The repair an agent failure asks for: "SignIn", "Setup", "Payer" or {"Credits":{...}}.
struct AgentRecovery : std::variant<recovery::SignIn, recovery::Setup, recovery::Credits, recovery::Payer> {
  using variant::variant;
};
OLVA_JSON_UNION(AgentRecovery, json::externally_tagged())

/// Why the agent cannot start or go on.
struct AgentFailure {
  std::string agent;
  std::string message;
  AgentRecovery recovery = recovery::Setup{};
};
OLVA_JSON_RECORD(AgentFailure, agent, message, recovery)

/// One command run in the conversation; its frame is read strictly.
struct Run {
  std::uint32_t at = 0;
  std::uint64_t started_ms = 0;
  Frame frame;
};
OLVA_JSON_RECORD(Run, at, started_ms, frame)

/// The tool kinds of the agent protocol; any other name reads as `other`, a position as its kind.
enum class ToolKind { read, edit, delete_, move, search, execute, think, fetch, switch_mode, other };
OLVA_JSON_ENUM_STYLED(ToolKind, json::enum_style().by_position().unknown_as(ToolKind::other), "read", "edit",
                      "delete", "move", "search", "execute", "think", "fetch", "switch_mode", "other")

namespace asker {
/// The agent itself asks.
struct Agent {};
OLVA_JSON_RECORD(Agent)
/// A subagent asks, under its parent tool call's title.
struct Subagent {
  std::optional<std::string> title;
};
OLVA_JSON_RECORD(Subagent, (title, json::defaulted))
}  // namespace asker

/// Who asks for a permission.
struct Asker : std::variant<asker::Agent, asker::Subagent> {
  using variant::variant;
};
OLVA_JSON_UNION(Asker, json::externally_tagged())

namespace permission_kind {
struct AllowOnce {};
OLVA_JSON_RECORD(AllowOnce)
struct AllowAlways {};
OLVA_JSON_RECORD(AllowAlways)
struct RejectOnce {};
OLVA_JSON_RECORD(RejectOnce)
struct RejectAlways {};
OLVA_JSON_RECORD(RejectAlways)
/// Any other kind, by the agent's name for it.
struct Other {
  std::string name;
};
OLVA_JSON_NEWTYPE(Other, name)
}  // namespace permission_kind

/// The kind of a permission answer.
struct PermissionKind : std::variant<permission_kind::AllowOnce, permission_kind::AllowAlways,
                                     permission_kind::RejectOnce, permission_kind::RejectAlways,
                                     permission_kind::Other> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(PermissionKind, json::externally_tagged(), "allow_once", "allow_always", "reject_once",
                      "reject_always", "other")

/// One answer offered with a permission request.
struct PermissionChoice {
  std::string id;
  std::string label;
  PermissionKind kind;
  bool approves = false;
};
OLVA_JSON_RECORD(PermissionChoice, id, label, kind, approves)

/// The agent asks the user to allow a tool call.
struct PermissionRequest {
  std::uint64_t id = 0;
  std::string title;
  ToolKind kind = ToolKind::other;
  std::optional<std::string> description;
  Asker asked_by = asker::Agent{};
  std::vector<PermissionChoice> options;
};

/// An address and port a background job listens on.
struct ListeningPort {
  std::string address;
  std::uint16_t port = 0;
};
OLVA_JSON_RECORD(ListeningPort, address, port)

/// A process the agent started that runs beside the turn.
struct BackgroundJob {
  std::string terminal_id;
  std::string tool_call_id;
  std::string title;
  std::uint32_t output_bytes = 0;
  bool killable = false;
  std::vector<ListeningPort> ports;
};
OLVA_JSON_RECORD(BackgroundJob, terminal_id, tool_call_id, title, output_bytes, killable, (ports, json::defaulted))

/// A money amount of a usage report.
struct Cost {
  double amount = 0;
  std::string currency;
};
OLVA_JSON_RECORD(Cost, amount, currency)

/// How full the agent's context is.
enum class UsagePressure { calm, warm, full };
OLVA_JSON_ENUM(UsagePressure, "Calm", "Warm", "Full")

/// The agent's usage report.
struct Usage {
  std::uint64_t used = 0;
  std::uint64_t size = 0;
  std::optional<Cost> cost;
  std::string label;
  UsagePressure pressure = UsagePressure::calm;
};
OLVA_JSON_RECORD(Usage, used, size, cost, label, pressure)

/// The resource health reading of a pane's machine.
struct HealthReading {
  std::optional<std::string> memory;  // a memory level word
  std::optional<bool> disk_low;
};
OLVA_JSON_RECORD(HealthReading, memory, disk_low)

/// The names of the tool kinds, in their order.
std::string_view tool_kind_name(ToolKind kind);

}  // namespace olva::core::pane::protocol

namespace olva::core::pane::protocol {
OLVA_JSON_RECORD(PermissionRequest, id, title, kind, (description, json::defaulted), (asked_by, json::defaulted),
                 options)
}  // namespace olva::core::pane::protocol
