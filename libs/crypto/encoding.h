#pragma once
// Text encodings of keys and files: strict standard base64 (RFC 4648) and Bech32 (BIP-173).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace olva::crypto {

/// Standard base64; `pad` adds the "=" fill.
std::string base64_encode(std::span<const std::uint8_t> bytes, bool pad);

/// Strict standard base64: only the standard alphabet, "=" fill exactly when `padded` (and then
/// required), canonical only (unused low bits zero). nullopt on any departure.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, bool padded);

/// A decoded Bech32 text: its human-readable part in lower case and its data bytes.
struct Bech32Data {
  std::string hrp;
  std::vector<std::uint8_t> data;
};

/// Bech32 (BIP-173 checksum) of `hrp` and 8-bit `data`, in lower case, without the 90-character
/// limit. nullopt when the hrp is empty or holds characters outside 33..126.
std::optional<std::string> bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data);

/// Reads a Bech32 text written all in lower or all in upper case; the checksum must hold and the
/// padding bits must be zero. No length limit.
std::optional<Bech32Data> bech32_decode(std::string_view text);

}  // namespace olva::crypto
