/*
 * Translates the JSON of session updates, both the agent's and olva's own records, into typed
 * frames, terminal items, task updates, usage readings and state changes. frames_from_update picks
 * a builder by the `sessionUpdate` kind; terminal output, background tasks, usage and SDK states
 * have readers of their own. The small accessors treat a missing member and one of the wrong type
 * alike, so a malformed field usually becomes an empty text or an absent value instead of an
 * error. Nothing is kept between calls.
 */
#include "core/acp/update_readers.h"

#include <algorithm>
#include <cstdio>

#include "base/json/record.h"
#include "base/text.h"
#include "core/acp/content_preview.h"

namespace olva::core::acp {

namespace json = base::json;
namespace tc = protocol::tool_content;
namespace st = protocol::open_status;

namespace {

// The pointer leads into `v`, so it is valid only while `v` lives unchanged; null stands for a
// missing member or one that is not a string.
const std::string* text_at(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m ? m->get_string() : nullptr;
}

std::string text_or_empty(const json::Value& v, std::string_view key) {
  const auto* t = text_at(v, key);
  return t ? *t : std::string();
}

std::optional<std::string> optional_text(const json::Value& v, std::string_view key) {
  const auto* t = text_at(v, key);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

const json::Array* array_at(const json::Value& v, std::string_view key) {
  const auto* m = v.find(key);
  return m ? m->get_array() : nullptr;
}

bool truthy(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

/// A line diff of two texts: common lines as context, the rest removed then added.
std::vector<protocol::DiffLine> diff_lines(std::string_view before, std::string_view after, std::uint32_t& added,
                                           std::uint32_t& removed) {
  // Cuts at newlines without keeping them. A final newline adds no empty line, so "a\nb\n" and
  // "a\nb" both give two lines, and an empty text gives none.
  auto split = [](std::string_view t) {
    std::vector<std::string_view> lines;
    while (!t.empty()) {
      auto nl = t.find('\n');
      lines.push_back(t.substr(0, nl));
      if (nl == std::string_view::npos) break;
      t.remove_prefix(nl + 1);
    }
    return lines;
  };
  auto a = split(before), b = split(after);
  std::vector<protocol::DiffLine> out;
  constexpr std::size_t kMaxCells = 4'000'000;  // beyond this the whole text counts as replaced
  std::size_t n = a.size(), m = b.size();
  std::vector<std::uint32_t> lcs;
  // The table has one extra row and column for the ends of the texts. Two texts of 1999 lines need
  // 2000 * 2000 = 4,000,000 cells and just fit; one more line in either and the table is skipped.
  bool table = (n + 1) * (m + 1) <= kMaxCells;
  if (table) {
    // Cell (i, j), stored row by row, is the length of the longest common line sequence of a from
    // i and b from j. Filling runs from the ends back, since a cell needs its right, lower or
    // diagonal neighbour; the extra row and column stay 0.
    lcs.assign((n + 1) * (m + 1), 0);
    for (std::size_t i = n; i-- > 0;)
      for (std::size_t j = m; j-- > 0;)
        lcs[i * (m + 1) + j] = a[i] == b[j] ? lcs[(i + 1) * (m + 1) + j + 1] + 1
                                            : std::max(lcs[(i + 1) * (m + 1) + j], lcs[i * (m + 1) + j + 1]);
  }
  std::size_t i = 0, j = 0;
  auto no = [](std::size_t k) { return static_cast<std::uint32_t>(k + 1); };
  while (i < n || j < m) {
    if (table && i < n && j < m && a[i] == b[j]) {
      // Lines are copied into strings of their own, since the views point into texts the caller
      // may pass as temporaries.
      out.push_back({protocol::DiffTag::context, no(i), no(j), std::string(a[i])});
      ++i, ++j;
    } else if (i < n && (j == m || !table || lcs[(i + 1) * (m + 1) + j] >= lcs[i * (m + 1) + j + 1])) {
      out.push_back({protocol::DiffTag::del, no(i), std::nullopt, std::string(a[i])});
      ++i, ++removed;
    } else {
      out.push_back({protocol::DiffTag::add, std::nullopt, no(j), std::string(b[j])});
      ++j, ++added;
    }
  }
  return out;
}

std::optional<protocol::ToolCallKind> tool_kind(const json::Value& update) {
  const auto* k = text_at(update, "kind");
  // A missing kind stays empty, so an update that leaves it out can be told from one whose kind
  // does not read, which becomes other.
  if (!k) return std::nullopt;
  auto read = json::read<protocol::ToolCallKind>(json::Value(*k));
  return read ? *read : protocol::ToolCallKind::other;
}

std::optional<protocol::ToolStatus> tool_status(const json::Value& update) {
  const auto* s = text_at(update, "status");
  if (!s) return std::nullopt;
  if (*s == "pending") return st::Pending{};
  if (*s == "in_progress") return st::InProgress{};
  if (*s == "completed") return st::Completed{};
  if (*s == "failed") return st::Failed{};
  return st::Other{*s};
}

}  // namespace

// Follows a JSON Pointer such as "/_meta/olva/author" one token at a time. An empty pointer
// returns the value itself, and a step that finds nothing ends with null. The result points into
// `value`.
const json::Value* json_pointer(const json::Value& value, std::string_view pointer) {
  const json::Value* at = &value;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    auto end = pointer.find('/');
    std::string key(pointer.substr(0, end));
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
    // Turns ~1 into a slash and another ~ pair into a tilde, in one pass from the left. The
    // increment skips the character just written, so "~01" becomes "~1" and is not decoded again.
    for (std::size_t p = 0; (p = key.find('~', p)) != std::string::npos; ++p)
      key.replace(p, 2, p + 1 < key.size() && key[p + 1] == '1' ? "/" : "~");
    if (const auto* arr = at->get_array()) {
      char* rest = nullptr;
      unsigned long idx = std::strtoul(key.c_str(), &rest, 10);
      // An empty token needs its own test, because strtoul leaves nothing over for it and gives 0.
      // A token like "2x" leaves characters in `rest`; an index too large for the type comes back
      // as the maximum and fails the size check.
      if (key.empty() || *rest != '\0' || idx >= arr->size()) return nullptr;
      at = &(*arr)[idx];
    } else {
      at = at->find(key);
      if (!at) return nullptr;
    }
  }
  return at;
}

std::optional<protocol::ToolContent> read_content_item(const json::Value& block) {
  const auto* type = text_at(block, "type");
  if (!type) return std::nullopt;
  if (*type == "text") return tc::Text{text_or_empty(block, "text")};
  if (*type == "image")
    return tc::Image{text_or_empty(block, "mimeType"), text_or_empty(block, "data"), optional_text(block, "uri")};
  if (*type == "audio") return tc::Audio{text_or_empty(block, "mimeType"), text_or_empty(block, "data")};
  if (*type == "resource") {
    const auto* r = block.find("resource");
    json::Value empty = json::Object{};
    // Falls back to an empty object, so a block without a resource still gives a Resource with an
    // empty uri. `empty` is a named local because `res` may refer to it until the end of the
    // branch.
    const json::Value& res = r && r->is_object() ? *r : empty;
    std::string uri = text_or_empty(res, "uri");
    auto mime = optional_text(res, "mimeType");
    // When both are present text wins over blob; only a blob goes through the preview builder.
    if (const auto* text = text_at(res, "text")) return tc::Resource{uri, mime, *text};
    if (const auto* blob = text_at(res, "blob"))
      return tc::Preview{uri, build_content_preview(uri, mime, std::nullopt, *blob)};
    return tc::Resource{uri, mime, std::nullopt};
  }
  if (*type == "resource_link")
    return tc::Link{text_or_empty(block, "uri"), text_or_empty(block, "name"), optional_text(block, "title"),
                    optional_text(block, "description"), optional_text(block, "mimeType")};
  return tc::Unknown{*type};
}

std::vector<protocol::Frame> agent_chunk_frames(const json::Array& blocks) {
  std::vector<protocol::Frame> frames;
  for (const auto& b : blocks) {
    auto item = read_content_item(b);
    if (!item) continue;
    // Each text block becomes an Agent frame of its own and other items become Content frames, so
    // mixed blocks keep their order.
    if (auto* text = std::get_if<tc::Text>(&*item))
      frames.emplace_back(protocol::frame::Agent{std::move(text->text), ""});
    else
      frames.emplace_back(protocol::frame::Content{std::move(*item)});
  }
  return frames;
}

namespace {
std::string content_text(const json::Value& content) {
  if (const auto* list = content.get_array()) {
    std::string out;
    for (const auto& e : *list) out += e.is_array() ? content_text(e) : text_or_empty(e, "text");
    return out;
  }
  return text_or_empty(content, "text");
}
}  // namespace

std::optional<std::string> chunk_text(const json::Value& chunk) {
  const auto* content = chunk.find("content");
  if (!content) return std::nullopt;
  std::string text = content_text(*content);
  // Empty text counts as no text. A thought chunk then yields no frame, while a user chunk still
  // does, with an empty text, so its attachments and author are kept.
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<protocol::PlanStep> plan_steps_from_entries(const json::Array& entries) {
  std::vector<protocol::PlanStep> steps;
  for (const auto& e : entries) {
    protocol::PlanStep step;
    step.content = text_or_empty(e, "content");
    const auto* status = text_at(e, "status");
    // A missing status becomes Other with an empty text, while a missing priority becomes Medium.
    if (!status) step.status = st::Other{""};
    else if (*status == "pending") step.status = st::Pending{};
    else if (*status == "in_progress") step.status = st::InProgress{};
    else if (*status == "completed") step.status = st::Completed{};
    else if (*status == "cancelled") step.status = st::Cancelled{};
    else step.status = st::Other{*status};
    const auto* priority = text_at(e, "priority");
    if (!priority || *priority == "medium") step.priority = st::Medium{};
    else if (*priority == "high") step.priority = st::High{};
    else if (*priority == "low") step.priority = st::Low{};
    else step.priority = st::Other{*priority};
    steps.push_back(std::move(step));
  }
  return steps;
}

std::vector<protocol::Command> commands_from_list(const json::Array& list) {
  std::vector<protocol::Command> out;
  for (const auto& c : list) out.push_back({text_or_empty(c, "name"), text_or_empty(c, "description")});
  return out;
}

std::optional<protocol::Frame> read_connection_record(const json::Value& value) {
  auto record = json::read<protocol::ConnectionRecord>(value);
  if (!record) return std::nullopt;
  return protocol::frame::Connection{std::move(*record)};
}

std::optional<protocol::Frame> read_frame(const json::Value& value) {
  auto frame = json::read<protocol::Frame>(value);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

// Reads back what user_message_update writes. Each part is optional by itself: an attachment name
// that is not a string is skipped, and content or an author that does not read leaves its field
// untouched.
protocol::frame::User user_frame_from_update(std::string text, const json::Value& update) {
  protocol::frame::User user;
  user.text = std::move(text);
  if (const auto* names = json_pointer(update, "/_meta/olva/attachments"); names && names->is_array())
    for (const auto& n : names->as_array())
      if (n.is_string()) user.attachments.push_back(n.as_string());
  if (const auto* content = json_pointer(update, "/_meta/olva/content"))
    if (auto items = json::read<std::vector<protocol::ToolContent>>(*content)) user.content = std::move(*items);
  if (const auto* author = json_pointer(update, "/_meta/olva/author"))
    if (auto read = json::read<protocol::MessageAuthor>(*author)) user.author = std::move(*read);
  return user;
}

protocol::frame::Tool tool_frame_from_update(const json::Value& update) {
  protocol::frame::Tool tool;
  tool.id = text_or_empty(update, "toolCallId");
  tool.title = text_or_empty(update, "title");
  if (const auto* command = json_pointer(update, "/_meta/jetbrains/air/commandTitle");
      command && command->is_string() && !command->as_string().empty())
    tool.title = command->as_string();
  tool.kind = tool_kind(update);
  tool.status = tool_status(update);
  if (const auto* content = array_at(update, "content")) {
    for (const auto& entry : *content) {
      auto type = text_or_empty(entry, "type");
      if (type == "content") {
        if (const auto* block = entry.find("content"))
          if (auto item = read_content_item(*block)) tool.content.push_back(std::move(*item));
      } else if (type == "diff") {
        protocol::FileDiff diff;
        diff.path = text_or_empty(entry, "path");
        const auto* old_text = text_at(entry, "oldText");
        // Without an oldText string the diff counts as a new file. An empty oldText gives the same
        // added lines but leaves is_new false.
        diff.is_new = old_text == nullptr;
        diff.lines = diff_lines(old_text ? *old_text : "", text_or_empty(entry, "newText"), diff.added, diff.removed);
        tool.diffs.push_back(std::move(diff));
      } else if (type == "terminal") {
        tool.content.emplace_back(tc::Terminal{text_or_empty(entry, "terminalId"), "", false, std::nullopt, true, {}});
      }
    }
  }
  if (const auto* info = json_pointer(update, "/_meta/terminal_info"))
    if (const auto* id = text_at(*info, "terminal_id"))
      tool.content.emplace_back(tc::Terminal{*id, "", false, std::nullopt, false, {}});
  if (const auto* locations = array_at(update, "locations")) {
    for (const auto& l : *locations) {
      protocol::ToolLocation location{text_or_empty(l, "path"), std::nullopt};
      if (const auto* line = l.find("line")) {
        std::uint64_t n = 0;
        // A line that is not an unsigned number or does not fit 32 bits is left out; the path is
        // kept.
        if (line->get_u64(n) && n <= UINT32_MAX) location.line = static_cast<std::uint32_t>(n);
      }
      tool.locations.push_back(std::move(location));
    }
  }
  const auto* claude = json_pointer(update, "/_meta/claudeCode");
  tool.subagent = truthy(json_pointer(update, "/_meta/jetbrains/air/subagent")) ||
                  (claude && truthy(claude->find("subagent")));
  if (claude) tool.parent = optional_text(*claude, "parentToolUseId");
  if (const auto* rationale = json_pointer(update, "/rawOutput/review/rationale"); rationale && rationale->is_string())
    tool.description = rationale->as_string();
  return tool;
}

std::vector<protocol::Frame> frames_from_update(const json::Value& update) {
  std::vector<protocol::Frame> frames;
  if (!update.is_object()) return frames;
  std::string kind = text_or_empty(update, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    const auto* content = update.find("content");
    if (!content) return frames;
    if (const auto* list = content->get_array()) return agent_chunk_frames(*list);
    return agent_chunk_frames(json::Array{*content});
  }
  auto event = [&](std::string text) { frames.emplace_back(protocol::frame::Event{std::move(text)}); };
  if (kind == "plan") {
    if (const auto* entries = array_at(update, "entries"))
      frames.emplace_back(protocol::frame::Plan{"main", std::nullopt, plan_steps_from_entries(*entries), false});
  } else if (kind == "plan_update") {
    const auto* plan = update.find("plan");
    if (!plan || !plan->is_object()) return frames;
    const auto* entries = array_at(*plan, "entries");
    if (!entries) return frames;
    std::string id = text_or_empty(*plan, "id");
    std::optional<std::string> label;
    // Only a plan other than "main" gets a label: id "p2" gives id and label "p2", an empty id
    // gives "main" and no label.
    if (!id.empty() && id != "main") label = id;
    frames.emplace_back(
        protocol::frame::Plan{id.empty() ? "main" : id, std::move(label), plan_steps_from_entries(*entries), false});
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    frames.emplace_back(tool_frame_from_update(update));
  } else if (kind == "user_message_chunk") {
    frames.emplace_back(user_frame_from_update(chunk_text(update).value_or(""), update));
  } else if (kind == "agent_thought_chunk") {
    if (auto text = chunk_text(update)) frames.emplace_back(protocol::frame::Thought{std::move(*text)});
  } else if (kind == "available_commands_update") {
    if (const auto* list = array_at(update, "availableCommands"))
      frames.emplace_back(protocol::frame::Commands{commands_from_list(*list)});
  } else if (kind == "olva_plan_dismissed") {
    if (const auto* stored = update.find("frame"))
      if (auto frame = read_frame(*stored)) frames.push_back(std::move(*frame));
  } else if (kind == "olva:switched") {
    // The olva kinds are not in the list the protocol notification entry accepts, so an agent's
    // notification does not reach these branches through it.
    event(text_or_empty(update, "what") + " switched from " + text_or_empty(update, "from") + " to " +
          text_or_empty(update, "to"));
  } else if (kind == "olva:installed") {
    event(text_or_empty(update, "label") + " installed on " + text_or_empty(update, "machine"));
  } else if (kind == "olva:connected") {
    event(text_or_empty(update, "label") + " connected on " + text_or_empty(update, "machine") + " as " +
          text_or_empty(update, "account"));
  } else if (kind == "olva:connection") {
    if (const auto* record = update.find("record"))
      if (auto frame = read_connection_record(*record)) frames.push_back(std::move(*frame));
  }
  return frames;
}

std::vector<TerminalMetaItem> terminal_items_from_update(const json::Value& update) {
  std::vector<TerminalMetaItem> items;
  const auto* meta = update.find("_meta");
  if (!meta || !meta->is_object()) return items;
  // Output is pushed before exit, so when one update carries both, the exit report comes after the
  // output. An entry without a terminal id is left out.
  if (const auto* out = meta->find("terminal_output"))
    if (const auto* id = text_at(*out, "terminal_id"))
      items.push_back({TerminalMetaItem::Output{*id, text_or_empty(*out, "data")}});
  if (const auto* exit = meta->find("terminal_exit"))
    if (const auto* id = text_at(*exit, "terminal_id")) {
      TerminalMetaItem::Exit item{*id, std::nullopt, optional_text(*exit, "signal")};
      // A code that is not an unsigned number leaves exit_code empty, but the exit is still
      // reported.
      if (const auto* code = exit->find("exit_code"); code && code->is_u64())
        item.exit_code = static_cast<std::int32_t>(static_cast<std::uint32_t>(code->as_u64()));
      items.push_back({std::move(item)});
    }
  return items;
}

std::optional<AsyncTaskUpdate> async_task_from_update(const json::Value& update) {
  const auto* id = text_at(update, "asyncTaskId");
  const auto* kind = text_at(update, "sessionUpdate");
  if (!id || !kind) return std::nullopt;
  auto output = optional_text(update, "outputFilePath");
  if (*kind == "async_task_state_update") {
    auto state = text_or_empty(update, "state");
    // Only these three states end the task. Another state falls through to Changed, as does a kind
    // that is neither of the two tested here.
    if (state == "failed" || state == "stopped" || state == "completed") return AsyncTaskUpdate{AsyncTaskUpdate::Ended{*id}};
  } else if (*kind == "async_task_spawned") {
    return AsyncTaskUpdate{
        AsyncTaskUpdate::Spawned{*id, text_or_empty(update, "toolCallId"), text_or_empty(update, "name"), output}};
  }
  return AsyncTaskUpdate{AsyncTaskUpdate::Changed{*id, output}};
}

std::optional<UsageCost> cost_from_json(const json::Value& value) {
  const auto* amount = value.find("amount");
  const auto* currency = text_at(value, "currency");
  double a = 0;
  if (!amount || !amount->get_f64(a) || !currency) return std::nullopt;
  return UsageCost{a, *currency};
}

std::string compact_count(std::uint64_t n) {
  // Thousands are cut, not rounded: 1999 gives "1k" and 999,999 gives "999k". Millions are rounded
  // to one decimal and lose a trailing .0: 1,500,000 gives "1.5M" and 2,000,000 gives "2M".
  if (n < 1000) return std::to_string(n);
  if (n < 1'000'000) return std::to_string(n / 1000) + "k";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(n) / 1'000'000.0);
  std::string text = buf;
  while (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + "M";
}

std::optional<UsageReading> usage_from_update(const json::Value& update) {
  const auto* used = update.find("used");
  const auto* size = update.find("size");
  if (!used || !size || !used->is_u64() || !size->is_u64()) return std::nullopt;
  UsageReading r;
  r.used = used->as_u64();
  r.size = size->as_u64();
  if (const auto* cost = update.find("cost")) r.cost = cost_from_json(*cost);
  r.text = compact_count(r.used) + "/" + compact_count(r.size);
  if (r.size == 0) {
    r.level = UsageLevel::calm;
  } else {
    // 128 bits keep used * 100 from overflowing, and the branch above keeps a size of 0 out of the
    // division. The result rounds down: with a size of 200,000, 179,999 gives 89 and warm, 180,000
    // gives 90 and full.
    auto percent = static_cast<unsigned __int128>(r.used) * 100 / r.size;
    r.level = percent >= 90 ? UsageLevel::full : percent >= 75 ? UsageLevel::warm : UsageLevel::calm;
  }
  return r;
}

std::optional<SdkState> sdk_state_change(const json::Value& message) {
  if (text_or_empty(message, "subtype") != "session_state_changed" || !message.is_object()) return std::nullopt;
  auto state = text_or_empty(message, "state");
  // Another state yields nothing, so handle_sdk_message sends no event for it.
  if (state == "idle") return SdkState::idle;
  if (state == "running") return SdkState::running;
  return std::nullopt;
}

}  // namespace olva::core::acp
