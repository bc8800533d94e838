#pragma once
// What a pane client remembers about a files pane, kept in step with the user's actions: the
// selection through renames and deletes, the expanded folders after a rename, the folder a
// navigation starts from, the navigation announced to the link, and whether a pane runs this build.
// Paths are compared as the pane reports them: exact text, "/" the only separator.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/pane/channel/confirmed.h"
#include "core/pane/channel/pane_helpers.h"
#include "core/pane/protocol/request.h"
#include "core/pane/protocol/response_lines.h"

namespace olva::core::pane {

/// The path moved through a rename when it lies at or under `old_root`, else unchanged.
std::optional<std::string> rebase_optional_path(const std::optional<std::string>& path, const std::string& old_root,
                                                const std::string& new_root);

/// None when the path is `folder` or lies inside it (it was deleted), else the path unchanged.
std::optional<std::string> forget_path_inside(const std::optional<std::string>& path, const std::string& folder);

/// `folder` when given, else the root of the client's current listing, else none.
std::optional<std::string> listing_root_or(const std::optional<std::string>& folder, const PaneClient& client);

/// After a rename, the request that expands the listing's folders again under their new names;
/// none when no expanded folder lies at or under `old_root`.
std::optional<protocol::Request> restore_expanded_after_rename(const protocol::FilesState* listing,
                                                               const std::string& old_root,
                                                               const std::string& new_root);

/// Announces a navigation of the files view to `path` to the link; (posted, number). Nothing is
/// posted without a listing or when the link is gone.
std::pair<bool, std::uint64_t> post_folder_notice(const protocol::FilesState* listing, std::string path,
                                                  PaneClient& client, std::uint64_t number);

/// True when the greeting names exactly this build's version.
bool is_same_build(const std::optional<protocol::PaneGreeting>& greeting);

}  // namespace olva::core::pane
