/*
 * Appends one conversation's history to a file line by line, or gathers the lines in memory until
 * the conversation is saved. Updates reach record_update_at, which calls start_recording when
 * needed so that a settings line comes first, and then append_record, which picks the buffer or
 * the file by state_. Changed settings go through update_session_meta, which writes a further
 * settings line instead of editing an old one. save_history_to and rewind_saved_history build a
 * sibling file, flush it and rename it over the history. The recorder's open descriptor also
 * carries the lock, so closing it lets another session in.
 */
#include "core/conversation/history_recorder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "base/fs.h"
#include "base/log/log.h"

namespace olva::core::conversation {

namespace {

constexpr const char* kTarget = "olva_core::conversation::history";

std::atomic<HistoryStepHook> g_step_hook{nullptr};

std::string file_stem(const std::filesystem::path& path) { return path.stem().string(); }

// Resets the descriptor to -1, so a second call does nothing; save_history_to relies on this when
// it closes `tmp` both inside and after its lambda.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<void> fsync_fd(int fd, const std::filesystem::path& path) {
  if (::fsync(fd) != 0) return std::unexpected(base::os_error("Could not flush " + path.string() + " to disk"));
  return {};
}

// Copies a whole file into `out` through a buffer of `size` bytes.
Result<void> copy_into(int from, int out, std::size_t size) {
  std::string buffer(size, '\0');
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(base::os_error("Could not read the conversation history"));
    if (got == 0) return {};
    OLVA_TRY(write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got))));
  }
}

}  // namespace

void set_history_step_hook(HistoryStepHook hook) { g_step_hook.store(hook); }

void history_step(std::string_view step) {
  // Loads the pointer once, so the null check and the call see the same hook even if another
  // thread swaps it.
  if (auto hook = g_step_hook.load()) hook(step);
}

Result<int> open_history_for_append(const std::filesystem::path& path, bool create) {
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return std::unexpected(base::os_error("Could not open " + path.string()));
  // The lock belongs to this open descriptor, not to the process: a second open of the same file
  // in this process is refused too, and the lock lasts until the returned descriptor is closed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return std::unexpected(
          base::Error(base::ErrorKind::busy, "conversation " + file_stem(path) + " is open in another session", err));
    return std::unexpected(base::os_error("Could not lock " + path.string(), err));
  }
  return fd;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return std::unexpected(base::os_error("Could not write the conversation history"));
    if (put == 0) return std::unexpected(base::Error(base::ErrorKind::io, "failed to write whole buffer"));
    // A write may take only part of the data: if 4 of 10 bytes go out, the remaining 6 are tried
    // on the next round.
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

Result<void> sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::os_error("Could not open " + folder.string()));
  auto r = fsync_fd(fd, folder);
  ::close(fd);
  return r;
}

Result<HistoryRecorder> open_history_recorder(const std::filesystem::path& folder, std::string_view conversation_id,
                                              SessionMeta meta) {
  HistoryRecorder r;
  r.meta_ = std::move(meta);
  r.path_ = named_jsonl_path(folder, conversation_id);
  struct stat st {};
  // For an existing file, start_recording takes the lock and appends a settings line, so each
  // reopening adds one.
  if (::stat(r.path_.c_str(), &st) == 0) OLVA_TRY(r.start_recording());
  return r;
}

HistoryRecorder HistoryRecorder::in_memory(SessionMeta meta, std::size_t file_prompts) {
  HistoryRecorder r;
  r.meta_ = std::move(meta);
  r.state_ = State::memory;
  r.file_prompts_ = file_prompts;
  return r;
}

HistoryRecorder::HistoryRecorder(HistoryRecorder&& o) noexcept
    : meta_(std::move(o.meta_)),
      state_(o.state_),
      path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      cut_(o.cut_),
      file_prompts_(o.file_prompts_),
      buffer_(std::move(o.buffer_)) {
  // With the descriptor taken and the state closed, the source's destructor neither changes the
  // file's time nor closes the file now owned here.
  o.state_ = State::closed;
}

HistoryRecorder& HistoryRecorder::operator=(HistoryRecorder&& o) noexcept {
  if (this != &o) {
    // Must run before the members are replaced: it closes the file held so far and needs the old
    // fd_, state_ and path_.
    touch_history_recency();
    meta_ = std::move(o.meta_);
    state_ = std::exchange(o.state_, State::closed);
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    cut_ = o.cut_;
    file_prompts_ = o.file_prompts_;
    buffer_ = std::move(o.buffer_);
  }
  return *this;
}

HistoryRecorder::~HistoryRecorder() { touch_history_recency(); }

void HistoryRecorder::touch_history_recency() {
  if (state_ == State::open && fd_ >= 0) {
    // Leaves the access time alone and sets only the modification time to now.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::futimens(fd_, times) != 0)
      OLVA_WARN(kTarget, "could not update conversation recency", {"path", path_.string()},
                {"error", base::os_error_message(errno)});
  }
  close_fd(fd_);
}

Result<void> HistoryRecorder::start_recording() {
  if (state_ == State::memory) {
    // The settings line makes the buffer non-empty, which is what turns recording() true for a
    // memory history.
    buffer_ += history_line(session_meta_line(meta_));
    return {};
  }
  if (path_.has_parent_path()) OLVA_TRY(base::create_dirs(path_.parent_path(), 0700));
  // Locked before the last byte is read, so no other writer that takes this lock can add to the
  // file between the check and the append.
  int fd = OLVA_TRY(open_history_for_append(path_));
  auto fail = [&](base::Error e) -> Result<void> {
    ::close(fd);
    return std::unexpected(std::move(e));
  };
  // A torn last line must not run into the next record.
  const int reader = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return fail(base::os_error("Could not open " + path_.string()));
  struct stat st {};
  // Starting as a newline makes an empty file count as properly ended. For a file of 120 bytes,
  // the byte at offset 119 is read; if that is `}`, a newline is written before the settings line.
  char last = '\n';
  const bool sized = ::fstat(reader, &st) == 0;
  const bool read_last = sized && (st.st_size == 0 || ::pread(reader, &last, 1, st.st_size - 1) == 1);
  const int err = errno;
  ::close(reader);
  if (!read_last) return fail(base::os_error("Could not read " + path_.string(), err));
  if (last != '\n')
    if (auto r = write_all(fd, "\n"); !r) return fail(r.error());
  if (auto r = write_all(fd, history_line(session_meta_line(meta_))); !r) return fail(r.error());
  // Set only after every write has succeeded; a failure above closes the local descriptor and
  // leaves the recorder as it was.
  fd_ = fd;
  state_ = State::open;
  return {};
}

Result<void> HistoryRecorder::append_record(const json::Value& record) {
  switch (state_) {
    case State::closed:
      return std::unexpected(base::Error(base::ErrorKind::closed, "History is not open"));
    case State::memory:
      buffer_ += history_line(record);
      return {};
    case State::open:
      return write_all(fd_, history_line(record));
  }
  return {};
}

Result<void> HistoryRecorder::record_update_at(const json::Value& update, std::uint64_t ms) {
  if (!recording()) {
    const json::Value* kind = update.find("sessionUpdate");
    const std::string_view k = kind && kind->is_string() ? std::string_view(kind->as_string()) : "";
    const json::Value* status = update.find("status");
    const bool working = k == "olva:timing_status" && status && status->is_string() && status->as_string() == "Working";
    // Dropping an update is reported as success, and no file is created for it.
    if (!is_content_update_kind(k) && !working) return {};
    OLVA_TRY(start_recording());
  }
  auto line = session_event_line(update);
  line["ts_ms"] = ms;
  return append_record(std::move(line));
}

Result<void> HistoryRecorder::record_update_now(const json::Value& update) { return record_update_at(update, now_ms()); }

Result<void> HistoryRecorder::update_session_meta(SessionMeta next) {
  const std::string session_id = meta_.session_id;
  auto context = meta_.context, forked_from = meta_.forked_from, title = meta_.title;
  std::vector<std::string> retired = std::move(meta_.retired);
  // A missing new id also differs from the old one, so clearing the agent session retires it as
  // well. With session A, retired R, and new settings naming session B and retired C, the ids are
  // pushed onto R in the order A, C.
  if (meta_.acp_session_id && next.acp_session_id != meta_.acp_session_id) push_unique_id(retired, *meta_.acp_session_id);
  for (const auto& id : next.retired) push_unique_id(retired, id);
  meta_ = std::move(next);
  meta_.retired = std::move(retired);
  meta_.session_id = session_id;
  if (!meta_.context) meta_.context = std::move(context);
  if (!meta_.forked_from) meta_.forked_from = std::move(forked_from);
  if (!meta_.title) meta_.title = std::move(title);
  // When nothing is recorded yet, the change stays in meta_, and start_recording writes it out
  // later.
  if (recording()) return append_record(session_meta_line(meta_));
  return {};
}

Result<void> HistoryRecorder::append_context(std::string_view text) {
  SessionMeta next = meta_;
  // Adds to what is there, separated by a blank line: "a" and then "b" gives "a\n\nb".
  next.context = meta_.context ? *meta_.context + "\n\n" + std::string(text) : std::string(text);
  return update_session_meta(std::move(next));
}

Result<void> HistoryRecorder::set_private(bool is_private) {
  SessionMeta next = meta_;
  next.is_private = is_private;
  return update_session_meta(std::move(next));
}

Result<void> HistoryRecorder::set_session_choices(std::optional<std::string> model, std::optional<std::string> mode,
                                                  std::optional<std::string> effort) {
  if (model == meta_.model && mode == meta_.mode && effort == meta_.effort) return {};
  SessionMeta next = meta_;
  next.model = std::move(model);
  next.mode = std::move(mode);
  next.effort = std::move(effort);
  return update_session_meta(std::move(next));
}

Result<void> HistoryRecorder::flush_history() {
  if (state_ == State::open) return fsync_fd(fd_, path_);
  return {};
}

Result<void> HistoryRecorder::save_history_to(const std::filesystem::path& path) {
  if (state_ != State::memory) {
    // Compared as text without touching the disk, so `h/./c.jsonl` and `h/c.jsonl` count as the
    // same path. A closed recorder with a matching path goes on to the full save below.
    if (path.lexically_normal() != path_.lexically_normal())
      return std::unexpected(base::Error(base::ErrorKind::invalid_input,
                                         "This chat is already recording to a different history directory"));
    if (state_ == State::open) return flush_history();
  }
  if (!path.has_parent_path()) return std::unexpected(base::Error(base::ErrorKind::invalid_input, "No history directory"));
  const auto folder = path.parent_path();
  OLVA_TRY(base::create_dirs(folder, 0700));
  // Held until the end: no other writer may start on the file while it is replaced.
  int guard = OLVA_TRY(open_history_for_append(path));
  // Placed in the target's own folder so that the rename stays within one filesystem. mkstemp
  // fills in the X characters in place, so `temp` holds the real name afterwards.
  std::string temp = (folder / ".tmpXXXXXX").string();
  int tmp = ::mkstemp(temp.data());
  if (tmp < 0) {
    auto e = base::os_error("Could not create a temporary file in " + folder.string());
    ::close(guard);
    return std::unexpected(e);
  }
  int file = -1;
  auto result = [&]() -> Result<void> {
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (reader < 0) return std::unexpected(base::os_error("Could not open " + path.string()));
    Result<void> copied;
    // An earlier rewind reached into the file's own prompts; the file was left untouched then, and
    // the cut is carried out here on the copy.
    if (state_ == State::memory && cut_) {
      HistoryLines lines(reader, 8192);
      auto cut = cut_history_stream(lines, file_prompts_);
      copied = cut ? write_all(tmp, cut->kept) : Result<void>(std::unexpected(cut.error()));
    } else {
      copied = copy_into(reader, tmp, 8192);
    }
    ::close(reader);
    OLVA_TRY(std::move(copied));
    if (state_ == State::memory && !buffer_.empty()) {
      OLVA_TRY(write_all(tmp, buffer_));
    } else {
      // With no buffered lines to add, the current settings still have to be recorded.
      OLVA_TRY(write_all(tmp, history_line(session_meta_line(meta_))));
    }
    history_step("save.written");
    OLVA_TRY(fsync_fd(tmp, temp));
    close_fd(tmp);
    // Reopened for appending and locked while it still has its temporary name. The descriptor and
    // lock follow the file through the rename, so the history is already locked when it appears at
    // `path`.
    file = OLVA_TRY(open_history_for_append(temp, false));
    history_step("save.flushed");
    if (::rename(temp.c_str(), path.c_str()) != 0)
      return std::unexpected(base::os_error("Could not put the saved history in place at " + path.string()));
    history_step("save.renamed");
    (void)sync_folder(folder);
    return {};
  }();
  close_fd(tmp);
  close_fd(guard);
  // The rename is the last step that can fail, so the temporary file is still under its own name
  // here. State, buffer and cut_ are unchanged, and the save can be tried again.
  if (!result) {
    ::unlink(temp.c_str());
    close_fd(file);
    return result;
  }
  touch_history_recency();
  fd_ = file;
  path_ = path;
  state_ = State::open;
  // The buffered lines are now in the file; keeping them would hold a second copy.
  buffer_.clear();
  cut_ = false;
  return {};
}

Result<void> HistoryRecorder::rewind_memory_history(std::size_t prompt) {
  if (state_ != State::memory)
    return std::unexpected(base::Error(base::ErrorKind::invalid_input, "This chat is already saved"));
  // With 5 prompts in the file, rewinding to 3 marks the file to be cut at 3 and drops the whole
  // buffer, whose prompts all come later. Rewinding to 7 leaves the file alone and cuts the buffer
  // at its own prompt 2.
  if (prompt < file_prompts_) {
    cut_ = true;
    file_prompts_ = prompt;
    buffer_.clear();
  } else {
    HistoryLines lines{std::string_view(buffer_)};
    auto cut = OLVA_TRY(cut_history_stream(lines, prompt - file_prompts_));
    buffer_ = std::move(cut.kept);
  }
  // The agent session is retired and cleared, and the new settings line records both changes after
  // the lines that were kept.
  if (meta_.acp_session_id) push_unique_id(meta_.retired, *meta_.acp_session_id);
  meta_.acp_session_id.reset();
  buffer_ += history_line(session_meta_line(meta_));
  return {};
}

Result<void> rewind_saved_history(const std::filesystem::path& folder, std::string_view conversation_id,
                                  std::size_t prompt) {
  const auto path = named_jsonl_path(folder, conversation_id);
  const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (reader < 0) return std::unexpected(base::os_error("Could not open " + path.string()));
  HistoryLines lines(reader, 8192);
  auto cut = cut_history_stream(lines, prompt);
  ::close(reader);
  if (!cut) return std::unexpected(cut.error());
  history_step("rewind.cut");
  auto temp = path;
  temp += ".rewinding";
  // The temporary name is fixed for each conversation, so truncation clears anything left by an
  // interrupted rewind.
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return std::unexpected(base::os_error("Could not create " + temp.string()));
  auto written = [&]() -> Result<void> {
    OLVA_TRY(write_all(out, cut->kept));
    history_step("rewind.written");
    // On disk before it replaces the history: a crash after the rename never finds it empty.
    OLVA_TRY(fsync_fd(out, temp));
    history_step("rewind.flushed");
    return {};
  }();
  close_fd(out);
  // The history itself has not been touched yet, so removing the temporary file is the only
  // cleanup.
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto e = base::os_error("Could not put the rewound history in place at " + path.string());
    ::unlink(temp.c_str());
    return std::unexpected(e);
  }
  history_step("rewind.renamed");
  // An error from here comes after the rename: the path already names the rewound history,
  // although its folder entry may not have reached the disk.
  return sync_folder(folder);
}

}  // namespace olva::core::conversation
