#pragma once
// What a wiki embed in a note ('![[photo.png]]', '![[Meeting notes#Agenda]]') leads to inside a
// files pane's root, and the section of a note under one heading.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace olva::core::files {

/// Percent-decodes `text` ("%20" becomes a space); other bytes pass unchanged.
std::string percent_decode(std::string_view text);

/// The Markdown notes below `root`, root-relative with '/', hidden folders skipped; sorted.
base::Result<std::vector<std::string>> list_notes(const std::filesystem::path& root);

/// The note an embed or wiki link names (`source` as written, heading included): a name with a
/// folder matches the end of a note's path, a bare name a note's file name, with or without its
/// extension and in any letter case; the note nearest to `from` wins.
base::Result<std::string> find_note_by_name(const std::vector<std::string>& notes, std::string_view from,
                                            std::string_view source);

/// The file a link from the note `from` names: beside the note, then from the root, then the one
/// file of that name nearest to the note anywhere below the root. Root-relative; none when absent.
std::optional<std::string> find_linked_file(const std::filesystem::path& root, std::string_view from,
                                            std::string_view target);

/// The section of `markdown` under the heading whose text is `heading` (letter case ignored), up
/// to the next heading of the same or a higher level.
base::Result<std::string> extract_heading_section(std::string_view markdown, std::string_view heading);

}  // namespace olva::core::files
