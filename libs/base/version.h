#pragma once

namespace olva::base {
/// The one version constant of both programs.
inline constexpr const char* kVersion = "0.1.124";
}  // namespace olva::base
