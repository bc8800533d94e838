/*
 * Reduces a saved history file to one listing row, or looks for a phrase in its texts. For a row,
 * summarize_history_file folds the file's lines into an EntrySummary, picks a title from it and
 * then probes the writer's lock to tell a running conversation from a resting one. For a search,
 * search_saved_conversation stamps the file, asks the cache, and on a miss rebuilds the transcript
 * and stamps the file again before storing. The cache's mutex is held for its own lookups and
 * stores, not while a file is read or scanned.
 */
#include "base/fs.h"
#include "core/conversation/history_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/json/parse.h"
#include "base/text.h"
#include "core/conversation/history_reader.h"
#include "core/conversation/history_recorder.h"

namespace olva::core::conversation {

namespace {

std::int64_t ns_of(const struct statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The estimated size of an entry: its path, its texts and their slots, and the entry itself.
std::size_t entry_size(const std::string& path, const std::vector<std::string>& texts) {
  // Capacities count rather than lengths, since reserved memory is held whether used or not: a
  // 20-byte path with 2 slots and texts of 100 and 50 bytes gives 20 + 72 + 48 + 150 = 290.
  std::size_t size = path.size() + 72 + 24 * texts.capacity();
  for (const auto& t : texts) size += t.capacity();
  return size;
}

using Fd = base::Fd;

}  // namespace

Result<std::string> file_identity_text(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::os_error("Could not read the file's identity"));
  char text[64];
  // Two 64-bit numbers need at most 16 digits each, so with the colon and the terminator 34 bytes
  // suffice; device 2049 and inode 255 give "801:ff".
  std::snprintf(text, sizeof text, "%llx:%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return std::string(text);
}

// Identity and times are taken from one open descriptor, so a file renamed over the path in
// between cannot mix two files in one stamp.
Result<EntryStamp> history_file_stamp(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(base::os_error("Could not open " + path.string()));
  struct statx sx {};
  if (::statx(f.fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return std::unexpected(base::os_error("Could not read " + path.string()));
  EntryStamp stamp;
  stamp.id = OLVA_TRY(file_identity_text(f.fd));
  stamp.len = sx.stx_size;
  stamp.modified = ns_of(sx.stx_mtime);
  // Without a birth time the change time stands in: it only ever makes a stamp stricter.
  stamp.created = (sx.stx_mask & STATX_BTIME) ? ns_of(sx.stx_btime) : ns_of(sx.stx_ctime);
  return stamp;
}

// Takes one line at a time off the front until one has something in it: "\r\n  Hello \nmore" gives
// "Hello". Text with blank lines alone gives an empty string.
std::string title_line(std::string_view text) {
  std::string_view chosen;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_unicode_space(line);
    if (!line.empty()) {
      chosen = line;
      break;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // Counts characters, not bytes, so the cut cannot fall inside a multi-byte character; 81
  // characters become the first 80 and the ellipsis.
  if (base::count_scalars(chosen) <= 80) return std::string(chosen);
  return std::string(base::first_scalars(chosen, 80)) + "…";
}

std::optional<EntrySummary> read_entry_summary(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  HistoryLines lines(f.fd, 64 * 1024);
  EntrySummary summary;
  std::string line;
  for (;;) {
    auto more = lines.next(line);
    // A read error drops what was gathered so far, as a half-read summary could carry an outdated
    // name or status.
    if (!more) return std::nullopt;
    if (!*more) break;
    if (!base::is_valid_utf8(line)) continue;
    if (line.find("session_meta") != std::string::npos) {
      auto v = json::parse(line);
      const json::Value* type = v && v->is_object() ? v->find("type") : nullptr;
      // The words may also stand inside some text, so the parsed type decides. A meta line
      // replaces all of these fields, so the last one in the file wins, and a title absent there
      // clears an earlier one.
      if (type && type->is_string() && type->as_string() == "session_meta") {
        auto meta = read_session_meta(*v);
        summary.pane = meta.session_id;
        summary.cwd = meta.cwd;
        summary.agent = meta.agent;
        summary.acp_session_id = meta.acp_session_id;
        summary.forked_from = meta.forked_from;
        summary.named = meta.title;
        summary.retired = meta.retired;
      }
      continue;
    }
    if (line.find("session_event") == std::string::npos) continue;
    const auto kind = quick_update_kind(line);
    if (!kind) continue;
    if (is_content_update_kind(*kind)) summary.said = true;
    // Each step down to event.event.update.status is checked, so a status line that lacks a level
    // leaves the earlier status in place.
    if (*kind == "olva:timing_status") {
      auto v = json::parse(line);
      const json::Value* e = v ? v->find("event") : nullptr;
      const json::Value* inner = e ? e->find("event") : nullptr;
      const json::Value* update = inner ? inner->find("update") : nullptr;
      const json::Value* status = update ? update->find("status") : nullptr;
      if (status)
        if (auto s = json::read<Status>(*status)) summary.status = *s;
    } else if (*kind == "user_message_chunk" && !summary.title) {
      // Once set, even to an empty string for a blank prompt, the title is not replaced by later
      // prompts.
      if (auto prompt = user_prompt_of_line(line)) summary.title = title_line(*prompt);
    }
  }
  return summary;
}

std::optional<ConversationListing> summarize_history_file(const std::filesystem::path& path, bool include_pane_only) {
  const auto name = path.filename().string();
  if (name.empty()) return std::nullopt;
  const auto dot = name.rfind('.');
  // Only the last extension goes: "a.b.jsonl" gives "a.b", while ".jsonl" starts with its dot and
  // is kept whole.
  const std::string id = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  if (!base::is_valid_utf8(id)) return std::nullopt;
  auto summary = read_entry_summary(path);
  if (!summary) return std::nullopt;
  std::string base_title;
  // An unnamed conversation needs content to be listed and is titled by its first prompt; a named
  // one needs content or an acp_session_id. include_pane_only admits the rest as long as a pane is
  // recorded.
  if (!summary->named && summary->said) {
    base_title = summary->title.value_or("");
  } else if (summary->named && (summary->acp_session_id || summary->said)) {
    base_title = *summary->named;
  } else if (include_pane_only && !summary->pane.empty()) {
    base_title = summary->named ? *summary->named : summary->title.value_or("");
  } else {
    return std::nullopt;
  }
  ConversationListing row;
  row.id = id;
  // One writer holds the file locked: failing to take that lock means a session runs it.
  auto probe = open_history_for_append(path, false);
  // Only a busy error means running; a failure for another reason, such as a missing permission,
  // leaves the row as not running.
  const bool live = !probe && probe.error().kind == base::ErrorKind::busy;
  // A successful probe holds the lock itself, and keeping it open would make a session's own
  // attempt fail as busy.
  if (probe) ::close(*probe);
  if (live) {
    row.running_pane = summary->pane;
  } else if (!summary->pane.empty()) {
    row.last_pane = summary->pane;
  }
  std::string shown = base_title;
  if (summary->forked_from) {
    shown = "Branch: " + base_title;
  } else if (std::string_view(summary->pane).ends_with("!btw")) {
    shown = "BTW: " + base_title;
  }
  // Cut again after the prefix: "Branch: " takes 8 of the 80 characters, so a longer title keeps
  // its first 72. A given name is reduced to one line only here.
  row.title = title_line(shown);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
    row.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  // A last status of working, stopping or blocked means the turn did not reach its end, but while
  // a session holds the file it is simply a turn in progress.
  row.interrupted = !live && summary->status &&
                    (*summary->status == Status::working || *summary->status == Status::stopping ||
                     *summary->status == Status::blocked);
  row.cwd = summary->cwd;
  row.agent = summary->agent;
  row.acp_session_id = summary->acp_session_id;
  return row;
}

std::optional<ConversationListing> summarize_named_history(const std::filesystem::path& folder, std::string_view name) {
  return summarize_history_file(named_jsonl_path(folder, name), true);
}

TranscriptSearchCache::Texts TranscriptSearchCache::lookup(const std::string& path, const EntryStamp& stamp) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  // A stale entry counts as a miss but stays in the map until the next store for its path removes
  // it.
  if (it == entries_.end() || !(it->second.stamp == stamp)) return nullptr;
  // The shared pointer keeps the texts alive for the caller after the lock is released, even if
  // another thread replaces the entry.
  return it->second.texts;
}

void TranscriptSearchCache::store_transcript_texts(const std::string& path, const EntryStamp& stamp, Texts texts) {
  const std::size_t size = entry_size(path, *texts);
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(path); it != entries_.end()) {
    total_ -= it->second.size;
    entries_.erase(it);
  }
  // The path's old entry is already gone here, so it is not counted twice, and it stays gone when
  // the new one does not fit: at 60 MiB with 10 to be replaced by 15, 65 exceeds the limit and 50
  // remain.
  if (total_ + size > kLimit) return;
  entries_.emplace(path, TranscriptCacheEntry{stamp, std::move(texts), size});
  total_ += size;
}

std::size_t TranscriptSearchCache::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t TranscriptSearchCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<std::string> search_saved_conversation(TranscriptSearchCache& cache, const std::filesystem::path& path,
                                                     std::string_view query, const std::atomic<bool>* cancel) {
  auto cancelled = [&] { return cancel && cancel->load(); };
  if (cancelled()) return std::nullopt;
  // Taken before the file is read, so that the second stamp below can reveal a change made during
  // the read.
  auto stamp = history_file_stamp(path);
  if (!stamp) return std::nullopt;
  const std::string key = path.string();
  TranscriptSearchCache::Texts texts = cache.lookup(key, *stamp);
  if (!texts) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::nullopt;
    HistoryLines lines(f.fd, 64 * 1024);
    TranscriptReader reader;
    std::string line;
    for (;;) {
      if (cancelled()) return std::nullopt;
      auto more = lines.next(line);
      if (!more) return std::nullopt;
      if (!*more) break;
      feed_history_line(reader, line);  // a line that is not UTF-8 is passed over
    }
    if (cancelled()) return std::nullopt;
    auto transcript = rewrite_markdown_entries(std::move(reader), false);
    auto collected = std::make_shared<std::vector<std::string>>();
    frame_search_texts(std::move(transcript.frames), *collected);
    texts = collected;
    auto again = history_file_stamp(path);
    if (!again) return std::nullopt;
    // A file that changed while it was read is searched once but not kept.
    if (*again == *stamp) cache.store_transcript_texts(key, *stamp, texts);
  }
  // Only the text is lowered, so a capital letter in `query` would not match; the excerpt is cut
  // from the text as written.
  for (const auto& text : *texts)
    if (lower_text(text).find(query) != std::string::npos) return match_excerpt(text, query);
  return std::nullopt;
}

}  // namespace olva::core::conversation
