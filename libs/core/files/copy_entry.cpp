/*
 * Copies by mutual recursion: copy_entry_tree examines one entry, sends a folder to
 * copy_folder_entries, which calls back for each child, and sends other entries except links to
 * copy_file_contents. A level cleans up only after its own exclusive create or mkdir has
 * succeeded, so an entry that was already there is left alone. Targets start with owner-only
 * permissions and get their final mode last.
 */
#include "base/fs.h"
#include "core/files/copy_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

namespace olva::core::files {

namespace fs = std::filesystem;

namespace {

base::Error os_error(int code) {
  return base::Error(base::errno_kind(code), std::generic_category().message(code), code);
}

using Fd = base::Fd;

base::Result<void> copy_file_contents(const fs::path& source, const fs::path& target, const struct stat& st) {
  Fd in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(os_error(errno));
  // O_EXCL: an existing target, or a link planted there, is never written through.
  Fd out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return std::unexpected(os_error(errno));
  // The code is passed in before close and unlink run, since either may overwrite errno.
  auto undo = [&](int code) -> base::Result<void> {
    ::close(out.fd);
    out.fd = -1;
    ::unlink(target.c_str());
    return std::unexpected(os_error(code));
  };
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return undo(errno);
    if (n == 0) break;
    // One write may take only part: after 5000 of 8192 bytes, the next starts at 5000 and asks for
    // 3192.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return undo(errno);
      done += w;
    }
  }
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return undo(errno);
  if (::fsync(out.fd) != 0) return undo(errno);
  return {};
}

base::Result<void> copy_folder_entries(const fs::path& source, const fs::path& target, unsigned depth) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(source.c_str()), &::closedir);
  if (!dir) return std::unexpected(os_error(errno));
  for (;;) {
    // readdir returns null both at the end and on an error, so errno must be zero before each
    // call.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(os_error(errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    OLVA_TRY(copy_entry_tree(source / name, target / name, depth + 1));
  }
  return {};
}

}  // namespace

base::Result<void> copy_entry_tree(const fs::path& source, const fs::path& target, unsigned depth) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  // The copied entry is depth 0, so level 128 still copies and level 129 is refused before
  // anything is created for it.
  if (depth > kCopyDepthLimit || S_ISLNK(st.st_mode)) return base::fail(base::ErrorKind::invalid_input, std::string(kCopyRefusal));
  if (!S_ISDIR(st.st_mode)) return copy_file_contents(source, target, st);
  // The source's mode waits until the children are in, because a read-only folder would refuse
  // them.
  if (::mkdir(target.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  auto copied = copy_folder_entries(source, target, depth);
  if (copied && ::chmod(target.c_str(), st.st_mode & 07777) != 0) copied = std::unexpected(os_error(errno));
  if (!copied) {
    std::error_code ignored;
    fs::remove_all(target, ignored);
  }
  return copied;
}

}  // namespace olva::core::files
