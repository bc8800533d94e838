#pragma once
// Moving an uploaded file into a files pane's folder without ever replacing what is there: the
// next free name is chosen ("report copy.pdf", "photo-1.png"), at most 1000 names.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace olva::core::files {

/// Names tried at most for one file.
inline constexpr unsigned kNameCandidates = 1000;

/// A name split at its last '.': the extension keeps its dot. With `leading_dot_is_name`, a dot
/// at the first position does not count ('.gitignore' is all stem).
struct NameParts {
  std::string stem;
  std::string extension;
};
NameParts split_file_name(std::string_view name, bool leading_dot_is_name);

/// Moves `staged` to `target` only when nothing is there (the rename never replaces; across
/// volumes the bytes are copied into a file created exclusively). Gives the system error.
std::error_code persist_without_replacing(const std::filesystem::path& staged, const std::filesystem::path& target);

/// Moves `staged` into `folder` as `name`, else "<stem> copy<ext>", "<stem> copy 2<ext>", ...;
/// gives the name it was saved under. On failure the staged file is removed.
base::Result<std::string> persist_under_copy_name(const std::filesystem::path& staged, const std::filesystem::path& folder,
                                                  const std::string& name, const NameParts& parts);

/// As persist_under_copy_name with the names "<name>", "<stem>-1<ext>", "<stem>-2<ext>", ...
base::Result<std::string> persist_under_numbered_name(const std::filesystem::path& staged,
                                                      const std::filesystem::path& folder, const std::string& name,
                                                      const NameParts& parts);

/// The name with '[', ']', '|', '#', '^' and control characters (C0, DEL and C1) turned into '-'.
std::string sanitize_link_name(std::string_view name);

/// Refuses a name a note attachment cannot be saved under: none, hidden, or over 250 bytes.
base::Result<void> check_attachment_name(std::string_view name);

/// Saves an attachment of a note into `folder` under its cleaned name (numbered when taken) and
/// gives the text that embeds it: "![[name]]" for images, audio and video, else "[[name]]".
base::Result<std::string> save_note_attachment(const std::filesystem::path& folder, const std::string& name,
                                               const std::filesystem::path& staged);

}  // namespace olva::core::files
