/*
 * Builds the list of folders an executable may run from, and tests one path against such a list.
 * Links are resolved before anything else is judged, and the later checks and the returned value
 * use the resolved path, so the caller goes on with the file that was examined and not with the
 * name it was given.
 */
#include "core/pane/channel/upgrade_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/paths.h"

namespace olva::core::pane {

namespace fs = std::filesystem;
using base::ErrorKind;

std::vector<fs::path> upgrade_install_folders() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // A link that cannot be read only leaves this folder out; the others still count.
  if (!ec) out.push_back(self.parent_path());
  const char* bin = std::getenv("XDG_BIN_HOME");
  const char* home = std::getenv("HOME");
  // An empty variable counts as unset.
  if (bin && *bin) out.emplace_back(bin);
  else if (home && *home) out.push_back(fs::path(home) / ".local" / "bin");
  out.push_back(base::data_dir());
  return out;
}

base::Result<fs::path> check_upgrade_executable(const fs::path& executable, const std::vector<fs::path>& folders) {
  auto refuse = [&](std::string why) {
    return base::fail(ErrorKind::permission_denied, "The upgrade executable " + executable.string() + " was refused: " + why);
  };
  if (!executable.is_absolute()) return refuse("it is not an absolute path");
  std::error_code ec;
  fs::path real = fs::canonical(executable, ec);
  if (ec) return refuse("it does not exist");
  bool inside = false;
  for (const auto& folder : folders) {
    // Both sides must be resolved, since the comparison below is purely textual.
    fs::path root = fs::weakly_canonical(folder, ec);
    if (ec || root.empty()) continue;
    auto rel = real.lexically_relative(root);
    // For root /a/bin, /a/bin/olva gives "olva" and passes, /a/x/olva gives "../x/olva" and fails,
    // and the folder itself gives ".".
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") inside = true;
  }
  if (!inside) return refuse("it is not inside this program's install folders");
  struct stat st{};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("it belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse("others may change it");
  if (!(st.st_mode & S_IXUSR)) return refuse("it is not executable");
  return real;
}

}  // namespace olva::core::pane
