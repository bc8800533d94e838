#pragma once
// Saved conversations as listings and searches see them: the stamp that tells a history file has
// changed, the one-line row of a conversation, and search through a cache of each file's texts.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/conversation/history_format.h"

namespace olva::core::conversation {

/// A history file's identity, size and times: any change to the file changes it.
struct EntryStamp {
  std::string id;
  std::uint64_t len = 0;
  std::int64_t modified = 0;  // nanoseconds since 1970
  std::int64_t created = 0;   // nanoseconds since 1970
  friend bool operator==(const EntryStamp&, const EntryStamp&) = default;
};

/// The identity of an open file: its device and inode in hexadecimal.
Result<std::string> file_identity_text(int fd);
Result<EntryStamp> history_file_stamp(const std::filesystem::path& path);

/// The first non-blank line, trimmed, at most 80 characters and then "…".
std::string title_line(std::string_view text);

/// What a listing reads of a history.
struct EntrySummary {
  std::string pane;
  std::string cwd;
  std::optional<std::string> agent;
  std::optional<std::string> acp_session_id;
  std::optional<std::string> title;
  bool said = false;
  std::optional<std::string> forked_from;
  std::optional<Status> status;
  std::optional<std::string> named;
  std::vector<std::string> retired;
};
/// Reads a history's summary line by line (meta lines, the update kinds, the last turn status and
/// the first prompt's title); nothing when the file cannot be read.
std::optional<EntrySummary> read_entry_summary(const std::filesystem::path& path);

/// A saved conversation as listings show it.
struct ConversationListing {
  std::string id;
  std::string title;
  std::string cwd;
  std::optional<std::string> agent;
  std::optional<std::string> acp_session_id;
  /// The pane of the session that holds the file open, when one does.
  std::optional<std::string> running_pane;
  std::optional<std::string> last_pane;
  std::uint64_t modified_ms = 0;
  /// The last turn was cut off and nobody holds the file.
  bool interrupted = false;
};
/// The row of one history file; nothing for a conversation a listing does not show.
std::optional<ConversationListing> summarize_history_file(const std::filesystem::path& path, bool include_pane_only);
std::optional<ConversationListing> summarize_named_history(const std::filesystem::path& folder, std::string_view name);

/// The searchable texts of history files, by path, checked against each file's stamp; at most
/// 64 MiB in all (an entry that does not fit is not kept, and nothing is evicted for it).
class TranscriptSearchCache {
 public:
  static constexpr std::size_t kLimit = 64u * 1024 * 1024;
  using Texts = std::shared_ptr<const std::vector<std::string>>;

  /// The texts kept for a path, when its stamp is still the one they were read at.
  Texts lookup(const std::string& path, const EntryStamp& stamp) const;
  void store_transcript_texts(const std::string& path, const EntryStamp& stamp, Texts texts);
  [[nodiscard]] std::size_t total() const;
  [[nodiscard]] std::size_t size() const;

 private:
  struct TranscriptCacheEntry {
    EntryStamp stamp;
    Texts texts;
    std::size_t size = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, TranscriptCacheEntry, std::less<>> entries_;
  std::size_t total_ = 0;
};

/// The excerpt of the first text of a saved conversation that holds the lower-case `query`;
/// nothing once `cancel` is set, or when the file cannot be read whole.
std::optional<std::string> search_saved_conversation(TranscriptSearchCache& cache, const std::filesystem::path& path,
                                                     std::string_view query, const std::atomic<bool>* cancel = nullptr);

}  // namespace olva::core::conversation
