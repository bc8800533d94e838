#pragma once
// File links as notes, bookmarks and panes write them, read as the local path they name and
// resolved on this machine.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace olva::core::pane {

/// The local path a file link names: a drive-letter path as written; a "file:" URL's local path
/// (no host, or "localhost"; "." and ".." segments applied, escapes decoded); any other text that
/// is no URL, up to its first "#", with its escapes decoded. Fails "This file link does not name a
/// local path" for another URL, "This file link is not valid UTF-8" for a decoded path that is not.
base::Result<std::string> read_file_link(std::string_view link);

/// The canonical path of the local file or folder a link names (`read_file_link`, then
/// `resolve_file_link`). Blocking.
base::Result<std::string> resolve_file_link_path(std::string_view link);

/// Each link resolved in order; nothing where it does not resolve (the reason is dropped). Blocking.
std::vector<std::optional<std::string>> resolve_each_file_link(const std::vector<std::string>& links);

}  // namespace olva::core::pane
