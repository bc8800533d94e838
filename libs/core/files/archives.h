#pragma once
// Archives of a files pane: which names are archives and what they extract into, the check of an
// archive's members before anything is extracted (nothing may leave the target folder, and no link
// is made), and the sentence an archive tool's failure becomes. The tool itself is `bsdtar`, which
// reads tar, zip, 7z and rar archives and writes tar.gz and zip ones.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/child.h"
#include "base/result.h"

namespace olva::core::files {

/// The program that makes and extracts archives.
inline constexpr std::string_view kArchiveTool = "bsdtar";

/// What to name: the folder an archive extracts into, or the archive made from a folder.
enum class ArchiveNaming { extraction_folder, tar_gz, zip };

/// With `extraction_folder`, the folder `name` extracts into ("Photos.TAR.GZ" into "Photos", a
/// name that is only a suffix into "extracted"), none when `name` is not an archive's; otherwise
/// "<name>.tar.gz" or "<name>.zip".
std::optional<std::string> archive_kind_of(std::string_view name, ArchiveNaming naming);

/// Reads every member of the archive at `archive` without extracting it; refuses, naming the
/// member, an absolute name, a ".." component, a symbolic or hard link and any member that is not
/// a plain file or a folder. A file that is no archive fails too.
base::Result<void> check_archive_members(const std::filesystem::path& archive);

/// Checks a folder an archive was just extracted into: only plain files and folders, no link.
base::Result<void> check_extracted_tree(const std::filesystem::path& folder);

/// "Archive operation failed (exit code: 2): <stderr trimmed>" for a tool that did not succeed.
std::string archive_failure_text(const base::async::ExitStatus& status, std::string_view stderr_text);

}  // namespace olva::core::files
