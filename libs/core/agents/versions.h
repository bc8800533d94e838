#pragma once
// Version texts that agent programs print, read as three numbers and compared.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace olva::core::agents {

/// Major, minor and patch.
using VersionNumbers = std::array<std::uint64_t, 3>;

/// The text trimmed, then exactly three "."-separated runs of ASCII digits (each may begin with one
/// "+") that fit in 64 bits; none otherwise.
std::optional<VersionNumbers> parse_version_numbers(std::string_view text);

enum class VersionOrder { same, older, newer, unknown };

/// Whether `first` is older, newer or the same as `second`; unknown when either is absent or unreadable.
VersionOrder compare_version_texts(std::optional<std::string_view> first, std::optional<std::string_view> second);

/// The version a tool printed: the first word of the first line that, with one leading "v"
/// dropped, begins with a digit and holds a dot.
std::optional<std::string> read_tool_version(std::string_view output);

}  // namespace olva::core::agents
