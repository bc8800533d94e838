#pragma once
// The pane server's own check of an executable a client asks it to hand its pane over to: the
// request comes from outside, so the server never takes the client's word that it is ours.

#include <filesystem>
#include <vector>

#include "base/result.h"

namespace olva::core::pane {

/// The folders an upgrade executable may live in: the running program's folder, the user's
/// executables folder (`XDG_BIN_HOME`, else `~/.local/bin`) and the program's data folder.
std::vector<std::filesystem::path> upgrade_install_folders();

/// Accepts `executable` only when it is an absolute path that, with links resolved, is a regular
/// file inside one of `folders`, owned by this user, executable, and writable by nobody else.
base::Result<std::filesystem::path> check_upgrade_executable(const std::filesystem::path& executable,
                                                             const std::vector<std::filesystem::path>& folders);

}  // namespace olva::core::pane
