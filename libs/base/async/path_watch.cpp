/*
 * Turns the kernel's inotify events for a file's folder into a wait for changes to that one file.
 * make_path_watch opens the descriptor and adds the folder's watch; changed() then sleeps until
 * the descriptor is readable, drains it and compares event names with the path's. Once the
 * folder's watch is gone, lost_ sends the next call into a retry loop through rewatch().
 */
#include "base/async/path_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>

#include "base/async/timer.h"

namespace olva::base::async {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                        IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// The kernel sends IN_IGNORED and IN_UNMOUNT unasked, which is why kFolderEvents does not list
// them.
constexpr std::uint32_t kFolderGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// A bare p.sock has no parent, so its folder is ".".
fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

Error watch_error(const fs::path& folder, int err) {
  return Error(ErrorKind::io, "Could not watch " + folder.string() + ": " + std::strerror(err), err);
}

}  // namespace

PathWatch::PathWatch(boost::asio::posix::stream_descriptor descriptor, fs::path path)
    : descriptor_(std::move(descriptor)), path_(std::move(path)) {}
PathWatch::PathWatch(PathWatch&&) noexcept = default;
PathWatch& PathWatch::operator=(PathWatch&&) noexcept = default;
PathWatch::~PathWatch() = default;

Result<PathWatch> make_path_watch(Executor ex, fs::path path) {
  if (!path.has_filename()) return fail(ErrorKind::invalid_input, "Expected a file to watch at " + path.string());
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(watch_error(folder_of(path), errno));
  if (::inotify_add_watch(fd, folder_of(path).c_str(), kFolderEvents) < 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(watch_error(folder_of(path), err));
  }
  return PathWatch(boost::asio::posix::stream_descriptor(ex, fd), std::move(path));
}

bool PathWatch::rewatch() {
  if (::inotify_add_watch(descriptor_.native_handle(), folder_of(path_).c_str(), kFolderEvents) < 0) return false;
  lost_ = false;
  return true;
}

Task<void> PathWatch::changed() {
  const std::string name = path_.filename().string();
  for (;;) {
    if (lost_) {
      // The folder went. Once it is back the path may have changed with it; until then look for
      // it now and then, the only case that polls.
      if (rewatch()) co_return;
      co_await sleep(std::chrono::milliseconds(250));
      continue;
    }
    boost::system::error_code ec;
    co_await descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // redirect_error put the cancellation into ec, so it is thrown again here to unwind the task.
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    // Take every event waiting, so that a burst ends one wait, not several.
    bool hit = false;
    // Room for at least 16 events even with the longest names; the alignment lets the bytes be
    // read as inotify_event.
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
      ssize_t n = ::read(descriptor_.native_handle(), buffer, sizeof buffer);
      // The descriptor is non-blocking, so an empty queue gives -1 and ends the drain.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // len includes the name's padding, so this lands on the next header, even when the
        // continue below is taken.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) hit = true;  // events were lost: one of them may be ours
        if (event->mask & kFolderGone) {
          // IN_IGNORED means the kernel has removed the watch, so it has to be added again before
          // the descriptor can report anything.
          lost_ = lost_ || (event->mask & IN_IGNORED);
          hit = true;
          continue;
        }
        if (event->len > 0 && name == event->name) hit = true;
      }
    }
    if (hit) co_return;
  }
}

}  // namespace olva::base::async
