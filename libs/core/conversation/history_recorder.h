#pragma once
// The writer of one conversation's history: closed (a path, nothing written yet), open on its file
// (held for appending, other writers kept out by an exclusive lock on it), or recording into memory
// until the conversation is saved. Every line reaches the operating system as it is written; only
// flush_history and the whole-file writers (save, rewind, fork) ask for the disk.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/conversation/history_format.h"

namespace olva::core::conversation {

/// Opens a history for appending, created 0600 when missing, never through a link, and locks it
/// against other writers: "conversation <stem> is open in another session" (busy) when one holds it.
Result<int> open_history_for_append(const std::filesystem::path& path, bool create = true);

/// Writes all of `data`, retrying interrupted writes; "failed to write whole buffer" when a write
/// takes nothing.
Result<void> write_all(int fd, std::string_view data);

/// Named points of the whole-file writers, for tests that stop a process at each of them.
using HistoryStepHook = void (*)(std::string_view step);
void set_history_step_hook(HistoryStepHook hook);
void history_step(std::string_view step);

class HistoryRecorder {
 public:
  enum class State { closed, open, memory };

  /// A new conversation's recorder, kept in memory until saved; `file_prompts` counts the prompts
  /// of the file it was adopted from.
  static HistoryRecorder in_memory(SessionMeta meta, std::size_t file_prompts = 0);

  HistoryRecorder(HistoryRecorder&& other) noexcept;
  HistoryRecorder& operator=(HistoryRecorder&& other) noexcept;
  HistoryRecorder(const HistoryRecorder&) = delete;
  HistoryRecorder& operator=(const HistoryRecorder&) = delete;
  /// Closing marks an open file as the conversation's latest activity (its modification time).
  ~HistoryRecorder();

  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] bool recording() const { return state_ == State::open || (state_ == State::memory && !buffer_.empty()); }
  [[nodiscard]] const SessionMeta& meta() const { return meta_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const std::string& buffer() const { return buffer_; }
  [[nodiscard]] bool cut() const { return cut_; }
  [[nodiscard]] std::size_t file_prompts() const { return file_prompts_; }

  /// An adopted conversation's prompts: a memory history counts them as its file's, uncut.
  void count_adopted_prompts(std::size_t prompts) {
    if (state_ != State::memory) return;
    cut_ = false;
    file_prompts_ = prompts;
  }

  Result<void> start_recording();
  /// "History is not open" while closed.
  Result<void> append_record(const json::Value& record);
  /// Records an update at a time: before recording starts, only content updates and a "Working"
  /// status start it; anything else is not written.
  Result<void> record_update_at(const json::Value& update, std::uint64_t ms);
  Result<void> record_update_now(const json::Value& update);
  /// Takes the new settings; the session id stays, a replaced agent session is retired, and
  /// context, forked_from and title can be replaced but never cleared.
  Result<void> update_session_meta(SessionMeta meta);
  Result<void> append_context(std::string_view text);
  Result<void> set_private(bool is_private);
  /// Model, mode and effort (an unset one clears it); writes only when something changed.
  Result<void> set_session_choices(std::optional<std::string> model, std::optional<std::string> mode,
                                   std::optional<std::string> effort);
  Result<void> flush_history();
  /// From now on the history lives at `path`: the file (cut when a rewind asked for it) and then the
  /// memory buffer go whole into a temporary sibling, flushed to disk and renamed over the path.
  Result<void> save_history_to(const std::filesystem::path& path);
  /// Cuts a memory history before prompt `prompt` (counted over the file's prompts, then the
  /// buffer's); "This chat is already saved" for a history on disk.
  Result<void> rewind_memory_history(std::size_t prompt);

 private:
  HistoryRecorder() = default;
  friend Result<HistoryRecorder> open_history_recorder(const std::filesystem::path&, std::string_view, SessionMeta);
  /// Marks an open file as the conversation's latest activity, then closes it.
  void touch_history_recency();

  SessionMeta meta_;
  State state_ = State::closed;
  std::filesystem::path path_;
  int fd_ = -1;
  bool cut_ = false;
  std::size_t file_prompts_ = 0;
  std::string buffer_;
};

/// A recorder for `<folder>/<id>.jsonl`: recording at once when the file exists, else closed (a
/// conversation that never says anything leaves no file).
Result<HistoryRecorder> open_history_recorder(const std::filesystem::path& folder, std::string_view conversation_id,
                                              SessionMeta meta);

/// Rewinds a saved history to before prompt `prompt`: the cut goes whole into
/// `<id>.jsonl.rewinding`, which is flushed to disk and renamed over the history, and the folder is
/// flushed; a crash at any point leaves the old history or the new one, whole. A recorder that held
/// the old file open keeps writing to the replaced file: its owner opens a new recorder afterwards.
Result<void> rewind_saved_history(const std::filesystem::path& folder, std::string_view conversation_id,
                                  std::size_t prompt);

/// Flushes a folder's entries (after a rename in it) to disk.
Result<void> sync_folder(const std::filesystem::path& folder);

}  // namespace olva::core::conversation
