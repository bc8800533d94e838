/*
 * Builds, reads and cuts the lines of a conversation's history. The line builders stamp the
 * current time on an update or a settings snapshot, history_line turns the result into text, and
 * read_session_meta goes the other way for a snapshot. HistoryLines hands out raw lines from a
 * descriptor or from memory; cut_history_stream drives it in a single pass, testing a line for a
 * literal text before it pays for a parse. Compact writing matters here, because quick_update_kind
 * matches bytes and not parsed values.
 */
#include "core/conversation/history_format.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/paths.h"
#include "base/text.h"

namespace olva::core::conversation {

namespace {

// An unset value becomes an empty json::Value instead of being left out, so a meta line carries
// the same keys whatever is set.
json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

// Missing, not a string and empty all give nullopt, so a meta with "agent":"" reads like one that
// names no agent.
std::optional<std::string> nonempty_text(const json::Value& line, std::string_view key) {
  const json::Value* v = line.find(key);
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

std::string text_or_empty(const json::Value& line, std::string_view key) {
  const json::Value* v = line.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

}  // namespace

Result<std::filesystem::path> history_folder() {
  auto home = base::olva_home();
  if (home.empty()) return std::unexpected(base::Error(base::ErrorKind::not_found, "no home directory"));
  return home / "history";
}

std::filesystem::path named_jsonl_path(const std::filesystem::path& folder, std::string_view name) {
  std::string file;
  // The loop head has no increment because a step is one byte for ASCII and a whole sequence
  // otherwise. "é 1" gives one '_' for the two bytes of é, another for the space, then '1':
  // "__1.jsonl". '/' and '.' turn into '_' as well, so the name stays a single path component.
  for (std::size_t i = 0; i < name.size();) {
    // The cast comes first because std::isalnum is undefined for a negative char, and the 0x80
    // test needs the unsigned value.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      file.push_back(std::isalnum(c) || c == '-' ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One '_' per character: skip the rest of the sequence (a stray byte counts as one).
    char32_t cp = 0;
    const std::size_t len = base::utf8_char_at(name, i, cp);
    file.push_back('_');
    i += len == 0 ? 1 : len;
  }
  if (file.empty()) file = "local";
  return folder / (file + ".jsonl");
}

std::uint64_t now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The update ends up at event.event.update, with "source" beside the inner "event".
// user_prompt_of_line and feed_history_line walk this same path, so a change of nesting has to
// reach them too.
json::Object session_event_line(const json::Value& update) {
  json::Object inner;
  inner.push("update", update);
  json::Object event;
  event.push("source", "acp");
  event.push("event", std::move(inner));
  json::Object line;
  line.push("type", "session_event");
  line.push("event", std::move(event));
  line.push("ts_ms", now_ms());
  return line;
}

// The order of the pushes is the order of the keys in the file, which the Python test checks name
// by name; a new field needs a place in that list as well.
json::Object session_meta_line(const SessionMeta& meta) {
  json::Object line;
  line.push("type", "session_meta");
  line.push("private", meta.is_private);
  line.push("session_id", meta.session_id);
  line.push("cwd", meta.cwd);
  line.push("agent", optional_text(meta.agent));
  line.push("connection", optional_text(meta.connection));
  line.push("acp_session_id", optional_text(meta.acp_session_id));
  line.push("model", optional_text(meta.model));
  line.push("mode", optional_text(meta.mode));
  line.push("effort", optional_text(meta.effort));
  line.push("context", optional_text(meta.context));
  line.push("forked_from", optional_text(meta.forked_from));
  line.push("title", optional_text(meta.title));
  json::Array retired(meta.retired.begin(), meta.retired.end());
  line.push("retired", std::move(retired));
  line.push("native_sessions", json::to_value(meta.native_sessions));
  line.push("at", now_ms());
  return line;
}

SessionMeta read_session_meta(const json::Value& line) {
  SessionMeta meta;
  if (const json::Value* p = line.find("private"); p && p->is_bool()) meta.is_private = p->as_bool();
  meta.session_id = text_or_empty(line, "session_id");
  meta.cwd = text_or_empty(line, "cwd");
  meta.agent = nonempty_text(line, "agent");
  meta.connection = nonempty_text(line, "connection");
  meta.acp_session_id = nonempty_text(line, "acp_session_id");
  meta.model = nonempty_text(line, "model");
  meta.mode = nonempty_text(line, "mode");
  meta.effort = nonempty_text(line, "effort");
  meta.context = nonempty_text(line, "context");
  meta.forked_from = nonempty_text(line, "forked_from");
  meta.title = nonempty_text(line, "title");
  // The list is filtered entry by entry: ["x","",3] leaves just "x".
  if (const json::Array* r = line.find("retired") ? line.find("retired")->get_array() : nullptr)
    for (const auto& id : *r)
      if (id.is_string() && !id.as_string().empty()) meta.retired.push_back(id.as_string());
  // Unlike "retired", this is all or nothing: if the value does not read as a list of
  // NativeSession records, the sessions stay empty.
  if (const json::Value* n = line.find("native_sessions"))
    if (auto sessions = json::read<std::vector<NativeSession>>(*n)) meta.native_sessions = std::move(*sessions);
  return meta;
}

std::string history_line(const json::Value& record) {
  std::string out = json::write(record);
  out.push_back('\n');
  return out;
}

// Returns the text between the first match of the key and the next quote, as a view that lives no
// longer than the caller's line. A space after the colon already makes it miss, and escapes in the
// value are not decoded.
std::optional<std::string_view> quick_update_kind(std::string_view line) {
  constexpr std::string_view kKey = R"("sessionUpdate":")";
  const auto at = line.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + kKey.size();
  const auto end = line.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return line.substr(from, end - from);
}

bool is_content_update_kind(std::string_view kind) {
  for (std::string_view k : {"plan", "tool_call", "plan_update", "olva:connection", "tool_call_update",
                             "user_message_chunk", "agent_message_chunk", "agent_thought_chunk"})
    if (kind == k) return true;
  return false;
}

// An empty prompt text gives an empty string and not nullopt, so cut_history_stream, which tests
// only for presence, still counts it as a prompt.
std::optional<std::string> user_prompt_of_line(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  const json::Value* outer = v->find("event");
  const json::Value* inner = outer ? outer->find("event") : nullptr;
  const json::Value* update = inner ? inner->find("update") : nullptr;
  if (!update) return std::nullopt;
  const json::Value* kind = update->find("sessionUpdate");
  if (!kind || !kind->is_string() || kind->as_string() != "user_message_chunk") return std::nullopt;
  const json::Value* content = update->find("content");
  const json::Value* type = content ? content->find("type") : nullptr;
  const json::Value* text = content ? content->find("text") : nullptr;
  if (!type || !type->is_string() || type->as_string() != "text" || !text || !text->is_string())
    return std::nullopt;
  return text->as_string();
}

HistoryLines::HistoryLines(int fd, std::size_t buffer_size) : fd_(fd), buffer_size_(buffer_size) {
  buffer_.reserve(buffer_size);
}

// Keeps a view and copies nothing: the text must outlive this object.
HistoryLines::HistoryLines(std::string_view text) : text_(text), in_memory_(true) {}

// Drops the bytes already handed out, then appends one read to the unread rest, so start_ is 0
// afterwards. Unread bytes are kept, which lets the buffer grow past buffer_size_ for a long line.
// False means end of file.
Result<bool> HistoryLines::fill() {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t had = buffer_.size();
  // Makes room first and trims to what arrived: with 10 bytes left over, a read of 100 leaves 110.
  // On failure the size goes back to 10, so no filler bytes are taken for text.
  buffer_.resize(had + buffer_size_);
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data() + had, buffer_size_);
    // A signal can interrupt the read before a byte has come; that is retried, not reported as an
    // error.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      buffer_.resize(had);
      return std::unexpected(base::os_error("Could not read the conversation history"));
    }
    buffer_.resize(had + static_cast<std::size_t>(got));
    return got > 0;
  }
}

Result<bool> HistoryLines::next(std::string& line) {
  std::string_view got;
  if (in_memory_) {
    if (text_.empty()) return false;
    const auto nl = text_.find('\n');
    got = text_.substr(0, nl);
    // A text that ends in a line feed leaves an empty view, so no extra empty line follows it,
    // while "a\n\nb" still gives "a", "" and "b".
    text_ = nl == std::string_view::npos ? std::string_view() : text_.substr(nl + 1);
    line.assign(got);
  } else {
    std::size_t nl;
    std::size_t scanned = 0;  // bytes after start_ known to hold no line feed
    // scanned counts from start_ and not from the front of the buffer, because fill() moves the
    // unread bytes forward and resets start_. The sum still points at the first unseen byte, so a
    // long line is not searched from its beginning after each read.
    while ((nl = buffer_.find('\n', start_ + scanned)) == std::string::npos) {
      scanned = buffer_.size() - start_;
      if (ended_) break;
      auto more = OLVA_TRY(fill());
      if (!more) ended_ = true;
    }
    if (nl == std::string::npos) {
      // Bytes left at end of file are a last line without its line feed; with none left the
      // reading is over.
      if (start_ >= buffer_.size()) return false;
      line.assign(buffer_, start_, std::string::npos);
      start_ = buffer_.size();
    } else {
      line.assign(buffer_, start_, nl - start_);
      start_ = nl + 1;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

void push_unique_id(std::vector<std::string>& list, std::string_view id) {
  if (id.empty()) return;
  for (const auto& have : list)
    if (have == id) return;
  list.emplace_back(id);
}

// Goes through the whole stream even after the cut, because ids from later metas belong in the
// result too. Kept lines are written back with a plain "\n", whatever ending they came with.
Result<HistoryCut> cut_history_stream(HistoryLines& lines, std::size_t n) {
  HistoryCut cut;
  std::optional<json::Value> last_meta;
  std::size_t prompts = 0;
  bool found = false;
  std::string line;
  while (OLVA_TRY(lines.next(line))) {
    if (!base::is_valid_utf8(line)) {
      if (!found) {
        cut.kept += line;
        cut.kept.push_back('\n');
      }
      continue;
    }
    if (!found && line.find("user_message_chunk") != std::string::npos && user_prompt_of_line(line)) {
      // Prompts count from 0. With n = 2, p0 and p1 raise the counter to 2, and p2 sets found
      // before its own line could be kept.
      if (prompts == n) found = true;
      ++prompts;
    }
    // The text can also occur inside a message, so the parsed "type" decides. Ids are gathered on
    // both sides of the cut, but last_meta stops changing once found is set.
    if (line.find("session_meta") != std::string::npos) {
      auto v = json::parse(line);
      const json::Value* type = v && v->is_object() ? v->find("type") : nullptr;
      if (type && type->is_string() && type->as_string() == "session_meta") {
        if (const json::Value* id = v->find("acp_session_id"); id && id->is_string())
          push_unique_id(cut.ids, id->as_string());
        if (const json::Value* r = v->find("retired"); r && r->is_array())
          for (const auto& id : r->as_array())
            if (id.is_string()) push_unique_id(cut.ids, id.as_string());
        // The move has to come last: type, id and r point into v.
        if (!found) last_meta = std::move(*v);
      }
    }
    if (!found) {
      cut.kept += line;
      cut.kept.push_back('\n');
    }
  }
  // Exactly n prompts are not enough: n = 2 needs a third prompt to cut before.
  if (!found)
    return std::unexpected(base::Error(base::ErrorKind::not_found,
                                       "no prompt " + std::to_string(n) + " in conversation"));
  // The copy goes to the end because a reader goes by the last meta it meets. Its "at" is left
  // alone, so cutting the same history twice gives the same bytes.
  if (last_meta) {
    auto& meta = last_meta->as_object();
    meta["acp_session_id"] = json::Value();
    meta["native_sessions"] = json::Array{};
    meta["retired"] = json::Array(cut.ids.begin(), cut.ids.end());
    cut.kept += history_line(*last_meta);
  }
  return cut;
}

}  // namespace olva::core::conversation
