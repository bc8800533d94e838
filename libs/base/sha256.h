#pragma once
// SHA-256 of a short text, for deriving socket names. Kept here rather than taken from OpenSSL so
// that the console program does not load libcrypto on every start (it dominates a cold start).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace olva::base {

/// The SHA-256 digest of `data` (FIPS 180-4).
std::array<std::uint8_t, 32> sha256(std::string_view data);
/// The digest as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace olva::base
