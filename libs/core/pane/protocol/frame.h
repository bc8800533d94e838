#pragma once
// One frame of a conversation's transcript and the records nested in it. Frames are written as a
// one-member object named after the variant. Where a transcript carries frames (events, history),
// they are read as LenientFrame: a value that is no readable frame becomes an Unknown frame, so a
// newer server's frame kinds never make the line that carries them unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/pane/protocol/preview_records.h"
#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol {

/// The side of a diff line.
enum class DiffTag { context, add, del };
OLVA_JSON_ENUM_STYLED(DiffTag, json::enum_style().by_position(), "Context", "Add", "Del")

/// One line of a text difference.
struct DiffLine {
  DiffTag tag = DiffTag::context;
  std::optional<std::uint32_t> old_no;
  std::optional<std::uint32_t> new_no;
  std::string text;
};

/// One command the agent offers.
struct Command {
  std::string name;
  std::string description;
};
OLVA_JSON_RECORD(Command, name, description)

/// The tool kind of a transcript's tool call; unlike the permission request's, an unknown name
/// makes the frame unreadable.
enum class ToolCallKind { read, edit, delete_, move, search, execute, think, fetch, switch_mode, other };
OLVA_JSON_ENUM(ToolCallKind, "read", "edit", "delete", "move", "search", "execute", "think", "fetch", "switch_mode",
               "other")

namespace open_status {
struct Pending {};
OLVA_JSON_RECORD(Pending)
struct InProgress {};
OLVA_JSON_RECORD(InProgress)
struct Completed {};
OLVA_JSON_RECORD(Completed)
struct Failed {};
OLVA_JSON_RECORD(Failed)
struct Cancelled {};
OLVA_JSON_RECORD(Cancelled)
struct High {};
OLVA_JSON_RECORD(High)
struct Medium {};
OLVA_JSON_RECORD(Medium)
struct Low {};
OLVA_JSON_RECORD(Low)
/// A value outside the known ones, carried unchanged.
struct Other {
  std::string value;
};
OLVA_JSON_NEWTYPE(Other, value)
}  // namespace open_status

/// How far a tool call got.
struct ToolStatus : std::variant<open_status::Pending, open_status::InProgress, open_status::Completed,
                                 open_status::Failed, open_status::Other> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(ToolStatus, json::externally_tagged(), "pending", "in_progress", "completed", "failed", "other")

/// How far a plan step got.
struct PlanStatus : std::variant<open_status::Pending, open_status::InProgress, open_status::Completed,
                                 open_status::Cancelled, open_status::Other> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(PlanStatus, json::externally_tagged(), "pending", "in_progress", "completed", "cancelled",
                      "other")

/// How much a plan step matters.
struct PlanPriority : std::variant<open_status::High, open_status::Medium, open_status::Low, open_status::Other> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(PlanPriority, json::externally_tagged(), "high", "medium", "low", "other")

/// How a terminal a tool call ran has ended.
struct TerminalExit {
  std::optional<std::uint32_t> code;
  std::optional<std::string> signal;
};
OLVA_JSON_RECORD(TerminalExit, code, signal)

/// A link found in a terminal's output, by its place in the output.
struct TerminalLink {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string url;
};
OLVA_JSON_RECORD(TerminalLink, start, end, url)

namespace tool_content {
struct Text {
  std::string text;
};
OLVA_JSON_RECORD(Text, text)
struct Image {
  std::string mime;
  std::string data;
  std::optional<std::string> uri;
};
OLVA_JSON_RECORD(Image, mime, data, (uri, json::defaulted))
struct Audio {
  std::string mime;
  std::string data;
};
OLVA_JSON_RECORD(Audio, mime, data)
struct Resource {
  std::string uri;
  std::optional<std::string> mime;
  std::optional<std::string> text;
};
OLVA_JSON_RECORD(Resource, uri, (mime, json::defaulted), (text, json::defaulted))
struct Preview {
  std::string name;
  FileBody body;
};
OLVA_JSON_RECORD(Preview, name, body)
struct Link {
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime;
};
OLVA_JSON_RECORD(Link, uri, name, (title, json::defaulted), (description, json::defaulted), (mime, json::defaulted))
/// A terminal the tool call ran, with the output captured so far.
struct Terminal {
  std::string terminal_id;
  std::string output;
  bool truncated = false;
  std::optional<TerminalExit> exit;
  bool ours = false;
  std::vector<TerminalLink> links;
};
OLVA_JSON_RECORD(Terminal, terminal_id, output, truncated, (exit, json::defaulted), (ours, json::defaulted),
                 (links, json::defaulted))
struct Unknown {
  std::string kind;
};
OLVA_JSON_RECORD(Unknown, kind)
}  // namespace tool_content

/// One content block of a message or a tool call.
struct ToolContent : std::variant<tool_content::Text, tool_content::Image, tool_content::Audio,
                                  tool_content::Resource, tool_content::Preview, tool_content::Link,
                                  tool_content::Terminal, tool_content::Unknown> {
  using variant::variant;
};
OLVA_JSON_UNION(ToolContent, json::externally_tagged())

/// A path and line a tool call touched.
struct ToolLocation {
  std::string path;
  std::optional<std::uint32_t> line;
};
OLVA_JSON_RECORD(ToolLocation, path, (line, json::defaulted))

/// One file changed by a tool call.
struct FileDiff {
  std::string path;
  bool is_new = false;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  std::vector<DiffLine> lines;
};

/// One step of an agent's plan.
struct PlanStep {
  std::string content;
  PlanStatus status = open_status::Pending{};
  PlanPriority priority = open_status::Medium{};
};
OLVA_JSON_RECORD(PlanStep, content, status, priority)

/// How a turn ended.
enum class TurnOutcome { finished, stopped, failed, not_connected, ended };
OLVA_JSON_ENUM(TurnOutcome, "Finished", "Stopped", "Failed", "NotConnected", "Ended")

/// Where a connection card stands.
enum class ConnectionStatus { pending, dismissed, cancelled, failed, connected, credentials_added, installed,
                              signed_out, set };
OLVA_JSON_ENUM(ConnectionStatus, "Pending", "Dismissed", "Cancelled", "Failed", "Connected", "CredentialsAdded",
               "Installed", "SignedOut", "Set")

/// One permission chosen for an account connection.
struct ConnectionSelection {
  std::string permission;
  std::string value;
};
OLVA_JSON_RECORD(ConnectionSelection, permission, value)

namespace connection_intent {
struct Account {
  std::optional<std::string> org;
  std::optional<std::string> machine;
  std::vector<ConnectionSelection> selected;
  std::optional<std::string> account;
};
OLVA_JSON_RECORD(Account, (org, json::defaulted), (machine, json::defaulted), selected, (account, json::defaulted))
struct App {
  std::string org;
  std::string machine;
  std::string app;
};
OLVA_JSON_RECORD(App, org, machine, app)
struct Agent {
  bool signing_out = false;
};
OLVA_JSON_RECORD(Agent, signing_out)
struct Secret {
  std::string org;
  std::string name;
};
OLVA_JSON_RECORD(Secret, org, name)
}  // namespace connection_intent

/// What a connection card sets up.
struct ConnectionIntent : std::variant<connection_intent::Account, connection_intent::App, connection_intent::Agent,
                                       connection_intent::Secret> {
  using variant::variant;
};
OLVA_JSON_UNION(ConnectionIntent, json::externally_tagged())

/// A connection card shown in the transcript.
struct ConnectionRecord {
  std::uint64_t id = 0;
  std::string connection;
  std::string label;
  std::string machine;
  std::optional<std::string> description;
  std::vector<std::string> access;
  std::vector<std::string> fields;
  std::optional<std::string> keys;
  ConnectionStatus status = ConnectionStatus::pending;
  ConnectionIntent intent = connection_intent::Agent{};
};
OLVA_JSON_RECORD(ConnectionRecord, id, connection, label, machine, (description, json::defaulted), access, fields,
                 (keys, json::defaulted), status, intent)

struct LenientFrame;

namespace frame {
/// A message written to the agent.
struct User {
  std::string text;
  std::vector<std::string> attachments;
  std::vector<ToolContent> content;
  std::optional<MessageAuthor> author;
};
OLVA_JSON_RECORD(User, text, attachments, (content, json::defaulted), (author, json::defaulted))
/// A message of the agent, with its rendering.
struct Agent {
  std::string text;
  std::string html;
};
OLVA_JSON_RECORD(Agent, text, html)
/// A content block the agent sent on its own.
struct Content {
  ToolContent content;
};
OLVA_JSON_RECORD(Content, content)
/// The agent's reasoning.
struct Thought {
  std::string text;
};
OLVA_JSON_RECORD(Thought, text)
/// One tool call, with the calls made under it (a subagent's own).
struct Tool {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::optional<ToolCallKind> kind;
  std::optional<ToolStatus> status;
  std::vector<FileDiff> diffs;
  std::vector<ToolContent> content;
  std::vector<ToolLocation> locations;
  bool subagent = false;
  bool background = false;
  std::optional<std::string> parent;
  std::vector<LenientFrame> calls;
};
struct Plan {
  std::string plan_id;
  std::optional<std::string> label;
  std::vector<PlanStep> steps;
  bool dismissed = false;
};
OLVA_JSON_RECORD(Plan, plan_id, (label, json::defaulted), steps, (dismissed, json::defaulted))
struct Commands {
  std::vector<Command> commands;
};
OLVA_JSON_RECORD(Commands, commands)
/// A line about the conversation itself.
struct Event {
  std::string text;
};
OLVA_JSON_RECORD(Event, text)
struct Connection {
  ConnectionRecord record;
};
OLVA_JSON_RECORD(Connection, record)
/// The end of a turn.
struct Timestamp {
  std::uint64_t at_ms = 0;
  TurnOutcome outcome = TurnOutcome::finished;
};
OLVA_JSON_RECORD(Timestamp, at_ms, outcome)
/// A frame whose kind could not be read, by that kind's name.
struct Unknown {
  std::string kind;
};
OLVA_JSON_RECORD(Unknown, kind)
}  // namespace frame

/// One transcript frame, read strictly: a value that is no valid frame fails.
struct Frame : std::variant<frame::User, frame::Agent, frame::Content, frame::Thought, frame::Tool, frame::Plan,
                            frame::Commands, frame::Event, frame::Connection, frame::Timestamp, frame::Unknown> {
  using variant::variant;
  OLVA_JSON_UNION_MEMBERS(Frame);
};
OLVA_JSON_UNION(Frame, json::externally_tagged())
OLVA_JSON_EXTERN(Frame);

/// A transcript frame read leniently: whatever stands there reads, as an Unknown frame if need be.
struct LenientFrame : Frame {
  using Frame::Frame;
  LenientFrame() = default;
  LenientFrame(Frame f) : Frame(std::move(f)) {}
};

/// The kind name an unreadable frame keeps: a string itself, an object's first key, else "?".
std::string frame_kind_name(const json::Value& v);

/// The tool call named `id` in `frame` or among the calls under it, depth first (a call before the
/// calls made under it); only Tool frames are searched. Null when there is none.
frame::Tool* find_tool_frame(std::string_view id, Frame& frame);
const frame::Tool* find_tool_frame(std::string_view id, const Frame& frame);
bool contains_tool_frame(std::string_view id, const Frame& frame);

/// Field-by-field equality of frames and content items. Their JSON form writes every field in a
/// fixed order, so two values are equal exactly when their compact texts are.
bool operator==(const Frame& a, const Frame& b);
bool operator==(const ToolContent& a, const ToolContent& b);

}  // namespace olva::core::pane::protocol

namespace olva::base::json::detail {

/// Transcript frames in lenient places: never a read failure.
template <>
struct Codec<olva::core::pane::protocol::LenientFrame> {
  using LenientFrame = olva::core::pane::protocol::LenientFrame;
  using Frame = olva::core::pane::protocol::Frame;
  static constexpr std::string_view expecting() { return "Frame"; }
  static bool read(const Value& v, LenientFrame& out, ReadContext& c);
  template <class S>
  static void write(const LenientFrame& f, S& s) { Codec<Frame>::write(f, s); }
  static bool empty(const LenientFrame&) { return false; }
};

}  // namespace olva::base::json::detail

namespace olva::core::pane::protocol {
OLVA_JSON_RECORD(DiffLine, tag, old_no, new_no, text)
OLVA_JSON_RECORD(FileDiff, path, is_new, added, removed, lines)
}  // namespace olva::core::pane::protocol

namespace olva::core::pane::protocol::frame {
OLVA_JSON_RECORD(Tool, id, title, (description, json::defaulted), (kind, json::defaulted), (status, json::defaulted),
                 diffs, content, locations, (subagent, json::defaulted), (background, json::defaulted),
                 (parent, json::defaulted), (calls, json::defaulted))
}  // namespace olva::core::pane::protocol::frame
