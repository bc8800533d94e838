/*
 * Builds the exact bytes that separate one use of a key from another. Key derivation puts the
 * context label in the HKDF salt and the caller's details in info, and the share-stream key is a
 * fixed-context case of it. The attestation message instead length-prefixes its fields. Changing
 * any of these layouts changes the resulting keys or signed bytes.
 */
#include "crypto/purpose.h"

#include <string>

#include "crypto/primitives.h"

namespace olva::crypto {

namespace {
// Writes the length high byte first, so 23 becomes 00 00 00 17; the field must be shorter than
// 2^32 bytes.
void put_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), field.begin(), field.end());
}
}  // namespace

CryptoResult<Key32> derive_purpose_key(std::span<const std::uint8_t, 32> key, CryptoContext context,
                                       std::span<const std::uint8_t> info) {
  return hkdf_sha256_32(key, as_bytes(context_label(context)), info);
}

CryptoResult<Key32> derive_share_stream_key(std::span<const std::uint8_t, 32> key, std::string_view first,
                                            std::string_view second, std::string_view third) {
  std::string info;
  info.reserve(first.size() + second.size() + third.size() + 2);
  info.append(first).append("\n").append(second).append("\n").append(third);
  return derive_purpose_key(key, CryptoContext::ShareStream, as_bytes(info));
}

std::vector<std::uint8_t> key_attestation_message(std::string_view account_id,
                                                  std::span<const std::uint8_t> public_keys) {
  std::vector<std::uint8_t> out;
  // 12 is three 4-byte length prefixes.
  out.reserve(12 + labels::kKeyAttestation.size() + account_id.size() + public_keys.size());
  put_field(out, as_bytes(labels::kKeyAttestation));
  put_field(out, as_bytes(account_id));
  put_field(out, public_keys);
  return out;
}

}  // namespace olva::crypto
