/*
 * Wraps POSIX calls for replacing and reading files, preparing folders and locking between
 * processes. A write goes to a temporary sibling, which is synced and renamed over the target
 * before the folder is synced too. Locks are flock locks that last as long as the descriptor a
 * FileLock owns. Where close or unlink has to run before an error is built, errno is copied first,
 * because those calls may overwrite it.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace olva::base {

// Setting -1 makes a repeated call harmless, which matters because the destructor calls this again
// after an explicit reset.
void Fd::reset() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
namespace fs = std::filesystem;

namespace {

// write may accept only part of the data, so the loop drops what was taken and continues with the
// rest. Empty data succeeds without a call.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("cannot write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> fsync_dir(const fs::path& dir) {
  // The folder is empty when the target is a bare name such as "state.json", which lives in the
  // current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error("cannot open folder " + dir.string()));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // EINVAL means this descriptor does not support syncing, so it is tolerated rather than failing
  // a write that has already taken place.
  if (rc != 0 && err != EINVAL) return fail(os_error("cannot sync folder " + dir.string(), err));
  return {};
}

}  // namespace

Result<void> create_dirs(const fs::path& path, unsigned mode) {
  if (path.empty()) return {};
  fs::path acc;
  // For "a/b/c" this makes "a", "a/b" and "a/b/c" in turn. Accepting EEXIST lets two processes
  // create the same tree at once.
  for (const auto& part : path) {
    acc /= part;
    if (::mkdir(acc.c_str(), mode) != 0 && errno != EEXIST)
      return fail(os_error("cannot create folder " + acc.string()));
  }
  // EEXIST is also reported for a plain file, so the final path still has to be checked. stat
  // follows links, so a link to a folder passes.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error("cannot read folder " + path.string()));
  if (!S_ISDIR(st.st_mode))
    return fail(ErrorKind::already_exists, path.string() + " exists and is not a folder");
  return {};
}

namespace {

std::string mode_text(mode_t mode) {
  char buf[8];
  // The mask leaves at most four octal digits, which fit the buffer with their terminator: 0755
  // prints as "0755", a sticky 01777 as "1777".
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// The folder that holds a private folder must not let anyone else rename or replace it: it belongs
// to this user or to root, and when others may write in it, it is sticky (as /tmp is).
Result<void> check_holder(const fs::path& holder, const fs::path& folder) {
  struct stat st{};
  if (::stat(holder.c_str(), &st) != 0) return fail(os_error("cannot read folder " + holder.string()));
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return fail(ErrorKind::permission_denied, holder.string() + " belongs to another user (uid " +
                                                  std::to_string(st.st_uid) + "), who could replace " +
                                                  folder.string() + " in it");
  // Mode 1777 passes because the sticky bit is set; 0775 is refused because its group may write.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return fail(ErrorKind::permission_denied, holder.string() + " lets other users replace " + folder.string() +
                                                  " in it (mode " + mode_text(st.st_mode) + ")");
  return {};
}

}  // namespace

Result<void> ensure_private_dir(const fs::path& path) {
  fs::path holder = path.parent_path();
  if (!holder.empty()) {
    OLVA_TRY(create_dirs(holder, 0700));
    OLVA_TRY(check_holder(holder, path));
  }
  // Creating first and asking afterwards leaves no gap: success proves that the folder is new, and
  // EEXIST leads to the checks below.
  if (::mkdir(path.c_str(), 0700) == 0) {
    // Made just now, so ours to set: exactly 0700 whatever the umask left.
    if (::chmod(path.c_str(), 0700) != 0) return fail(os_error("cannot restrict folder " + path.string()));
    return {};
  }
  if (errno != EEXIST) return fail(os_error("cannot create folder " + path.string()));
  // A folder we did not make is checked, never changed: its mode may be someone's choice, and a
  // shared folder (a home, /tmp) must not be closed to others behind their back.
  struct stat st{};
  // lstat describes the link itself; stat would follow it, and the link test below could never be
  // true.
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error("cannot read folder " + path.string()));
  if (S_ISLNK(st.st_mode))
    return fail(ErrorKind::permission_denied, path.string() + " is a symbolic link, not a folder");
  if (!S_ISDIR(st.st_mode))
    return fail(ErrorKind::permission_denied, path.string() + " is not a folder");
  if (st.st_uid != ::geteuid())
    return fail(ErrorKind::permission_denied,
                path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  // 0750 & 077 leaves 050, so it is refused; 0700 leaves 0 and passes.
  if ((st.st_mode & 077) != 0)
    return fail(ErrorKind::permission_denied, path.string() + " is open to other users (mode " +
                                                  mode_text(st.st_mode) + "); it must be reachable by its owner only (chmod 700 " +
                                                  path.string() + ")");
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::string_view data, AtomicWriteOptions options) {
  fs::path dir = path.parent_path();
  if (options.create_parents && !dir.empty()) OLVA_TRY(create_dirs(dir, (options.mode & 077) ? 0755 : 0700));
  // The temporary file sits in the target's folder because rename can't cross file systems. For
  // "data" the template is ".data.tmp-XXXXXX"; mkostemp fills in the X's in place, so tmpl then
  // holds the real name for unlink and rename.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error("cannot create a temporary file beside " + path.string()));
  // For failures while fd is still open. The Error is built as the argument, before close and
  // unlink can disturb errno.
  auto cleanup = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(std::move(e));
  };
  // mkostemp creates the file as 0600. fchmod ignores the umask, so the requested mode is set
  // exactly, before any data is written.
  if (::fchmod(fd, options.mode) != 0) return cleanup(os_error("cannot set the mode of " + path.string()));
  if (auto r = write_all(fd, data); !r) return cleanup(r.error().context("cannot write " + path.string()));
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return cleanup(os_error("cannot sync " + path.string()));
  // cleanup can't be used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(os_error("cannot close " + path.string(), err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(os_error("cannot replace " + path.string(), err));
  }
  // The new content is already in place here, so an error means that the rename may not survive a
  // crash, not that the old file is still there.
  return fsync_dir(dir);
}

Result<std::string> read_file(const fs::path& path) {
  auto r = OLVA_TRY(read_file_if_exists(path));
  if (!r) return fail(ErrorKind::not_found, path.string() + " does not exist");
  return std::move(*r);
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as absent; a file that exists but can't be opened is an error.
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(os_error("cannot open " + path.string()));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(os_error("cannot read " + path.string(), err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::string_view read_file_tail_into(const char* path, char* buf, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test below then turns
  // away.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  auto size = static_cast<std::size_t>(st.st_size);
  std::size_t want = std::min(size, max_bytes);
  std::size_t got = 0;
  while (got < want) {
    // With size 1000 and max_bytes 100, reading starts at offset 900; after 40 bytes it goes on at
    // 940.
    ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(size - want + got));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank since fstat ends the loop early, and only the bytes actually read are
    // used.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::string_view view(buf, got);
  // The window may start in the middle of a line: "lo\nabc\nde" becomes "abc\n" after both trims.
  // A line that happens to start exactly at the window is dropped as well.
  if (size > max_bytes) {
    auto nl = view.find('\n');
    if (nl == std::string_view::npos) return {};
    view.remove_prefix(nl + 1);
  }
  auto last = view.rfind('\n');
  return last == std::string_view::npos ? std::string_view{} : view.substr(0, last + 1);
}

std::string read_file_tail(const fs::path& path, std::size_t max_bytes) {
  std::string buf(max_bytes, '\0');
  return std::string(read_file_tail_into(path.c_str(), buf.data(), max_bytes));
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Any lock already held is given up before the other is taken over; the self-assignment test
    // keeps an object from releasing its own lock.
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

// The lock file stays on disk. Deleting it would let one process lock a new file of that name
// while another still holds the old one.
void FileLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

fs::path FileLock::sibling(const fs::path& path) {
  fs::path p = path;
  p += ".lock";
  return p;
}

static Result<int> open_lock_file(const fs::path& lock_path) {
  if (!lock_path.parent_path().empty()) OLVA_TRY(create_dirs(lock_path.parent_path(), 0700));
  // A planted link must not make us create or lock a file elsewhere.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error("cannot open lock file " + lock_path.string()));
  return fd;
}

// Each call opens the file anew, and flock belongs to that open, so a second attempt within the
// same process is refused too.
Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& lock_path) {
  int fd = OLVA_TRY(open_lock_file(lock_path));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>{};
    return fail(os_error("cannot lock " + lock_path.string(), err));
  }
  return std::optional<FileLock>(FileLock(fd));
}

// Polls with pauses of 1, 2, 4, 8, 16, 32 and then 50 ms, blocking the calling thread. The attempt
// comes before the deadline test, so a zero timeout still tries once. The last pause may overrun
// the deadline. Errors other than a held lock return at once.
Result<FileLock> FileLock::acquire(const fs::path& lock_path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto got = OLVA_TRY(try_acquire(lock_path));
    if (got) return std::move(*got);
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(ErrorKind::timed_out,
                  "Another process is holding " + lock_path.string() + "; gave up after " +
                      std::to_string(timeout.count()) + " ms. Try again when it has finished.");
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace olva::base
