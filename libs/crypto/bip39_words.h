#pragma once
// The BIP-39 English word list, as data.

#include <array>
#include <string_view>

namespace olva::crypto {

/// The 2048 words in index order (which is also alphabetical order).
extern const std::array<std::string_view, 2048> kBip39English;

}  // namespace olva::crypto
