#pragma once
// Whether another program's version is newer than this build, before a pane is upgraded in place.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace olva::core::pane {

/// A version's (major, minor, patch).
using VersionNumbers = std::array<std::uint64_t, 3>;

/// Reads "1.2.3" (surrounding white space and leading "v" ignored, anything from "-" or "+" on
/// set apart); none when the text is not a version.
std::optional<VersionNumbers> parse_version_text(std::string_view text);

/// True when `version` names a version newer than this build's; false when either cannot be read.
bool is_newer_than_build(std::string_view version);

/// True when `version` names a version older than this build's; false when it cannot be read.
bool older_than_this_build(std::string_view version);

}  // namespace olva::core::pane
