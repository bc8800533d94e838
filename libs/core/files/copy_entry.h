#pragma once
// Copying a file or a folder tree inside a files pane: nothing is ever replaced, links are refused
// rather than followed, and a copy that fails part-way leaves nothing behind.

#include <filesystem>

#include "base/result.h"

namespace olva::core::files {

/// The deepest level below the copied entry that is still copied.
inline constexpr unsigned kCopyDepthLimit = 128;

/// The refusal for a link or a tree nested too deep.
inline constexpr std::string_view kCopyRefusal = "Symbolic links and excessively nested folders cannot be copied";

/// Copies `source` (not followed when it is a link) to `target`, which must not exist: contents
/// byte for byte, permissions kept, timestamps not. A failure removes what this call created and
/// gives the system's error text (or kCopyRefusal).
base::Result<void> copy_entry_tree(const std::filesystem::path& source, const std::filesystem::path& target,
                                   unsigned depth = 0);

}  // namespace olva::core::files
