#pragma once
// The history file of a conversation, `<id>.jsonl`: one compact JSON object per line, either a
// "session_meta" snapshot of the conversation's settings or a "session_event" holding one agent
// session update as it came. The literal texts "session_meta", "session_event" and
// "user_message_chunk" classify lines without parsing them, so the writers keep keys in order and
// never add spaces.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"
#include "core/pane/protocol/records.h"

namespace olva::core::conversation {

namespace json = base::json;
using base::Result;

/// The turn status a history records.
enum class Status { starting, idle, working, stopping, blocked, ended };
OLVA_JSON_ENUM(Status, "Starting", "Idle", "Working", "Stopping", "Blocked", "Ended")

/// How far into a transcript an agent session had seen: its count of frames other than Commands,
/// and the SHA-256 of their catch-up text.
struct TranscriptPosition {
  std::uint64_t frames = 0;
  std::vector<std::uint8_t> digest;
  friend bool operator==(const TranscriptPosition&, const TranscriptPosition&) = default;
};
OLVA_JSON_RECORD(TranscriptPosition, frames, digest)

/// One agent session a conversation used.
struct NativeSession {
  std::string agent;
  std::optional<std::string> connection;
  std::string cwd;
  std::string session_id;
  TranscriptPosition position;
  std::optional<std::string> pending;
  std::vector<pane::protocol::Attachment> attachments;
  std::optional<std::string> model;
  std::optional<std::string> mode;
  std::optional<std::string> effort;
};
OLVA_JSON_RECORD(NativeSession, agent, connection, cwd, session_id, position, pending, attachments, model, mode,
                 effort)

/// A conversation's settings as its history records them.
struct SessionMeta {
  std::string session_id;
  std::string cwd;
  std::vector<std::string> retired;
  std::vector<NativeSession> native_sessions;
  std::optional<std::string> agent;
  std::optional<std::string> connection;
  std::optional<std::string> acp_session_id;
  std::optional<std::string> model;
  std::optional<std::string> mode;
  std::optional<std::string> effort;
  std::optional<std::string> context;
  std::optional<std::string> forked_from;
  std::optional<std::string> title;
  bool is_private = false;
};

/// The conversations' own folder: `history` under the data home; "no home directory" without one.
Result<std::filesystem::path> history_folder();

/// `<folder>/<name>.jsonl`, every byte of the name other than an ASCII letter, digit or '-' (every
/// character outside ASCII) made '_'; an empty name is "local".
std::filesystem::path named_jsonl_path(const std::filesystem::path& folder, std::string_view name);

/// Unix milliseconds now (0 for a clock before 1970).
std::uint64_t now_ms();

/// The "session_event" line of an update, "ts_ms" now.
json::Object session_event_line(const json::Value& update);
/// The "session_meta" line of a meta, "at" now.
json::Object session_meta_line(const SessionMeta& meta);
/// A "session_meta" line read as 8.361's reader does: wrong types read as unset.
SessionMeta read_session_meta(const json::Value& line);

/// The compact line of a record, with its line feed.
std::string history_line(const json::Value& record);

/// The update kind of a raw line, read without parsing it.
std::optional<std::string_view> quick_update_kind(std::string_view line);
/// The updates that start a recording and count as the conversation having said something.
bool is_content_update_kind(std::string_view kind);
/// The prompt text of a line holding a text "user_message_chunk" update.
std::optional<std::string> user_prompt_of_line(std::string_view line);

/// Reads a history line by line through a buffer of its own: each line without its "\n" (and a
/// "\r" before it); a last line without "\n" counts. Lines come as bytes: each reader decides what
/// a line that is not UTF-8 means to it (no reader lets one line cost it the whole file).
class HistoryLines {
 public:
  /// Over an open descriptor (not closed here).
  HistoryLines(int fd, std::size_t buffer_size);
  /// Over text in memory.
  explicit HistoryLines(std::string_view text);
  /// The next line, false at the end, or the read error.
  Result<bool> next(std::string& line);

 private:
  Result<bool> fill();
  int fd_ = -1;
  std::string buffer_;
  std::size_t start_ = 0;
  std::string_view text_;
  bool in_memory_ = false;
  bool ended_ = false;
  std::size_t buffer_size_ = 0;
};


/// The history cut before prompt `n`: the lines before it, then a copy of the last kept meta with
/// no agent session, no native sessions and every session id met anywhere as retired.
struct HistoryCut {
  std::string kept;
  std::vector<std::string> ids;
};
/// "no prompt <n> in conversation" when the history has fewer prompts. A line that is not UTF-8 is
/// kept as it is (before the cut) but never counted as a prompt or a meta.
Result<HistoryCut> cut_history_stream(HistoryLines& lines, std::size_t n);

/// Adds a text to a list unless it is empty or there already.
void push_unique_id(std::vector<std::string>& list, std::string_view id);

}  // namespace olva::core::conversation
