#pragma once
// Reading a saved conversation back: the history's updates replayed through the same merge the
// live conversation uses, into its settings and its transcript. A line that cannot be used is
// passed over (one that is not UTF-8 with a warning); only a read error fails the reading.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conversation/history_format.h"
#include "core/conversation/transcript.h"

namespace olva::core::conversation {

/// A terminal's output or exit reported in an update's "_meta".
struct TerminalNote {
  std::string terminal_id;
  std::optional<std::string> output;
  std::optional<protocol::TerminalExit> exit;
};

/// What reading a history needs from the agent-protocol and notes layers: the frames an update
/// stands for, its terminal notes, and the HTML of an agent's Markdown. The program sets them once
/// at start; unset, an update gives no frames and no notes and Agent frames keep an empty html.
struct UpdateReaders {
  std::function<std::vector<Frame>(const json::Value& update)> update_frames;
  std::function<std::vector<TerminalNote>(const json::Value& update)> terminal_notes;
  std::function<std::string(std::string_view markdown)> markdown_to_html;
};
void set_update_readers(UpdateReaders readers);
const UpdateReaders& update_readers();

/// The state of one reading.
struct TranscriptReader {
  SessionMeta meta;
  std::vector<Frame> frames;
  /// The frames there were at the last "session_meta" line: final from then on.
  std::size_t start = 0;
  /// A turn is running.
  bool working = false;
};

/// A saved conversation as read back.
struct ConversationTranscript {
  SessionMeta meta;
  std::vector<Frame> frames;
};

void feed_history_line(TranscriptReader& reader, std::string_view line);
/// Closes out the work left running below `start` and, with `render`, renders Agent frames.
ConversationTranscript rewrite_markdown_entries(TranscriptReader reader, bool render);

Result<ConversationTranscript> read_history_text(std::string_view text);
/// Reads through a 64 KiB buffer; the descriptor is the caller's.
Result<ConversationTranscript> read_history_file(int fd);
/// Reads `<folder>/<name>.jsonl`; an error opening it (a missing file too) comes back unchanged.
Result<ConversationTranscript> open_named_jsonl(const std::filesystem::path& folder, std::string_view name);

/// Writes a fork of a conversation as `<folder>/<new id>.jsonl`: the source text, a failed status for
/// each tool call it left open, a meta line for the new conversation and an Idle status, written
/// under `<new id>.forking`, flushed to disk and renamed into place (the folder flushed after).
Result<void> write_fork_history(const std::filesystem::path& folder, std::string_view source_id,
                                std::string_view new_id, std::string_view new_acp_session_id,
                                std::string_view source_text);

}  // namespace olva::core::conversation
