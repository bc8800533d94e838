#pragma once
// A watch on one path: waits for the next change at that path (created, removed, renamed to or
// from, written or its attributes changed), with no polling. The path's folder is watched, so
// the path need not exist yet.

#include <boost/asio/posix/stream_descriptor.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "base/async/runtime.h"
#include "base/result.h"

namespace olva::base::async {

/// Reports changes at one path. Changes that happen while nobody waits are kept, and however
/// many there were, they end only the next wait.
class PathWatch {
 public:
  PathWatch(PathWatch&&) noexcept;
  PathWatch& operator=(PathWatch&&) noexcept;
  ~PathWatch();

  /// Completes at the next change at the path (at once when one came since the last wait). When
  /// the folder itself goes away, that is a change; the watch then waits for the folder to come back.
  Task<void> changed();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<PathWatch> make_path_watch(Executor ex, std::filesystem::path path);
  PathWatch(boost::asio::posix::stream_descriptor descriptor, std::filesystem::path path);
  bool rewatch();  // the folder's watch again, after the folder went

  boost::asio::posix::stream_descriptor descriptor_;
  std::filesystem::path path_;
  bool lost_ = false;  // the folder went, its watch with it
};

/// Starts watching `path` at once. Fails with "Expected a file to watch at <path>" when the path
/// has no file name, and "Could not watch <folder>: <reason>" when the system refuses the watch.
Result<PathWatch> make_path_watch(Executor ex, std::filesystem::path path);

}  // namespace olva::base::async
