#pragma once
// Small helpers the conversation host shares: identifiers, unique numbers, joining queued
// messages, and the file test of program lookup.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace olva::core::conversation {

/// 16 lowercase hexadecimal digits from 8 bytes of the system's random generator.
std::string random_hex_id();

/// A number no other call in this process returns: rising by one from the first call's time in
/// milliseconds since 1970, times 1000.
std::uint64_t next_sequence_number();

/// The texts with a blank line (two line feeds) between each two.
std::string join_with_blank_lines(std::vector<std::string> texts);

/// The candidate when it names a file (links followed), not a folder; none otherwise.
std::optional<std::filesystem::path> keep_if_existing_file(std::filesystem::path candidate);

}  // namespace olva::core::conversation
