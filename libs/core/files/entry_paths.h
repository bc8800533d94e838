#pragma once
// How files-pane clients name entries (text below the files root, '/'-separated plain names) and
// how such a name becomes an absolute path that stays inside the root: links that lead out of the
// root are refused, never followed out.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace olva::core::files {

/// The text every refused entry name gets.
inline constexpr std::string_view kNotInsidePane = "that path is not inside this files pane";

/// The client's text as a root-relative path: '\' becomes '/'; an empty or absolute text, a
/// drive prefix, a leading '.' component or any '..' is refused. Otherwise the text itself.
base::Result<std::string> relative_entry_path(std::string_view text);

/// Inserts every proper ancestor of `path` ('a/b/c.md' inserts 'a/b' and 'a').
void expand_ancestors(std::set<std::string>& expanded, std::string_view path);

/// True when a plain component of `path` begins with '.'.
bool has_hidden_component(std::string_view path);

/// `path` relative to `root`, comparing whole components; none when it is not below `root`
/// (the root itself gives an empty path).
std::optional<std::filesystem::path> strip_root_prefix(const std::filesystem::path& path,
                                                       const std::filesystem::path& root);

/// True when `path` equals `folder` or lies inside it, whole components compared.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

/// The canonical path of the existing entry `relative` (already parsed) strictly inside `root`:
/// "There is no <path>.", "Could not open <path>: <error>", "<path> points outside the files root".
base::Result<std::filesystem::path> resolve_existing_entry(const std::filesystem::path& root,
                                                           const std::string& relative);

/// As resolve_existing_entry, for a folder; a link counts as not a folder: "There is no folder
/// <path>.", "Could not open the folder <path>: <error>", "<path> is not a folder.".
base::Result<std::filesystem::path> resolve_existing_folder(const std::filesystem::path& root,
                                                            const std::string& relative);

/// A client's text as an existing entry inside `root` (the root itself included): the parse of
/// relative_entry_path, then the canonical path, which must stay inside the root.
base::Result<std::filesystem::path> resolve_files_pane_path(const std::filesystem::path& root, std::string_view text);

/// True when the file name has the extension md, mdown or markdown, in any letter case.
bool is_markdown_name(std::string_view path);

}  // namespace olva::core::files
