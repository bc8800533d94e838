#pragma once
// The one-line text of a tool call's activity row, from its title or command line.

#include <string>
#include <string_view>

namespace olva::core::acp {

/// The script inside the first `eval '...'` (when it closes), else the whole text; its white
/// space runs made single spaces; at most 100 characters, then "…".
std::string command_brief(std::string_view text);

}  // namespace olva::core::acp
