#pragma once
// Files that survive a crash whole: atomic replacement, and cross-process locks on `.lock` siblings.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace olva::base {

/// A file descriptor closed when it goes out of scope unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset();
  int release() { return std::exchange(fd, -1); }
};

struct AtomicWriteOptions {
  /// The new file's mode; 0600 for private files.
  unsigned mode = 0644;
  /// Create missing parent folders (with mode 0700 when `mode` is private, else 0755).
  bool create_parents = true;
};

/// Replaces `path` with `data` so that a reader, or a crash at any point, sees either the old file or
/// the new one whole: unique temporary sibling, fsync, rename over, fsync of the folder.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data,
                               AtomicWriteOptions options = {});

/// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

/// Reads a whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

/// At most the last `max_bytes` bytes of a file on whole lines: when the file is longer, everything up
/// to and including the first line feed of the window is dropped, and a last line without its line
/// feed is dropped too. A file that can't be read counts as empty.
std::string read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

/// As read_file_tail, into `buf` (at least `max_bytes` long), allocating nothing: for a signal
/// handler. The result points into `buf`.
std::string_view read_file_tail_into(const char* path, char* buf, std::size_t max_bytes);

/// Creates a folder and its parents with the given mode for the ones it creates.
Result<void> create_dirs(const std::filesystem::path& path, unsigned mode = 0755);

/// Creates a private folder (0700), or checks an existing one: a real folder (no link) of this user,
/// reachable by no one else, held in a folder where no other user can replace it. An existing folder
/// that fails is refused with its path and the reason, never changed.
Result<void> ensure_private_dir(const std::filesystem::path& path);

/// An exclusive `flock` on a lock file, released when this object ends.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  /// Takes the lock on `lock_path` (created 0600 if missing), waiting at most `timeout`.
  /// Fails with ErrorKind::timed_out and a sentence naming the file when another holder keeps it.
  static Result<FileLock> acquire(const std::filesystem::path& lock_path,
                                  std::chrono::milliseconds timeout);

  /// Takes the lock only if it is free now; nullopt when another process holds it.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& lock_path);

  /// The lock guarding `path`: its `.lock` sibling ("state.json" -> "state.json.lock").
  static std::filesystem::path sibling(const std::filesystem::path& path);

  [[nodiscard]] bool held() const { return fd_ >= 0; }
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace olva::base
