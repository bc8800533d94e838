#pragma once
// The Git state of a files pane's folder and the content search under its root: both run real
// programs (`git`, `rg`) with argument vectors, a time limit and capped output.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/result.h"
#include "core/pane/protocol/files_records.h"
#include "core/pane/protocol/frame.h"

namespace olva::core::files {

/// How long one run of `git` or `rg` may take before it is killed.
inline constexpr std::chrono::seconds kProgramLimit{20};

/// Runs `command` (stdin closed, stdout and stderr piped) to its end within `limit`; the whole
/// process group is killed past it. not_found when the program is missing.
base::async::Task<base::Result<base::async::Output>> run_limited(base::async::Command command,
                                                                 std::chrono::steady_clock::duration limit = kProgramLimit);

/// The Git state of `root`: its repository and branch, the changed files below the root (paths
/// relative to it), and with `path` that entry's diff against HEAD; `diff_only` skips the list.
/// Fails with "Git is not installed on this machine." or "This folder is not inside a Git
/// repository.".
base::async::Task<base::Result<pane::protocol::FilesGit>> read_files_git(std::filesystem::path root,
                                                                        std::optional<std::string> path,
                                                                        bool diff_only);

/// The hits of one search, at most this many.
inline constexpr std::size_t kSearchHitLimit = 500;

/// Searches the files below `root` for `query` (a literal text, case-insensitive unless it has a
/// capital) with ripgrep; `filenames` matches file names instead of contents. A missing ripgrep is
/// reported in `prerequisite`, not as a failure.
base::async::Task<base::Result<pane::protocol::FileSearch>> search_files_under(std::filesystem::path root,
                                                                               std::string query, bool show_hidden,
                                                                               bool filenames);

/// The unified diff text of `git diff` as the lines and counts of one file's difference.
pane::protocol::FileDiff parse_unified_diff(std::string path, const std::string& diff);

}  // namespace olva::core::files
