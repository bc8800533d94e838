#pragma once
// The published primitives the layer is built from, behind plain spans so that no OpenSSL or
// libsodium header reaches the rest of the tree: the system random source, SHA-2/3, HMAC and HKDF,
// X25519, Ed25519, the two ChaCha20-Poly1305 AEADs and scrypt.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "crypto/error.h"
#include "crypto/secret.h"

namespace olva::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

/// Fills `out` from the operating system's random source, or RandomSource.
CryptoResult<void> random_bytes(std::span<std::uint8_t> out);

/// SHA-256 / SHA3-256 over the concatenation of the parts.
std::array<std::uint8_t, 32> sha256(std::initializer_list<ByteView> parts);
std::array<std::uint8_t, 32> sha3_256(std::initializer_list<ByteView> parts);

/// SHAKE256 of `in`, `out.size()` bytes.
void shake256(ByteView in, std::span<std::uint8_t> out);

/// HMAC-SHA256.
std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data);

/// HKDF-SHA256 (extract then expand) into `out`; an empty salt is RFC 5869's zero salt. Fails with
/// KeyDerivation `failure_detail` when the expansion fails.
CryptoResult<void> hkdf_sha256(std::span<std::uint8_t> out, ByteView ikm, ByteView salt, ByteView info,
                               std::string_view failure_detail = detail_text::kHkdfExpand);
/// A 32-byte HKDF-SHA256 output.
CryptoResult<Key32> hkdf_sha256_32(ByteView ikm, ByteView salt, ByteView info,
                                   std::string_view failure_detail = detail_text::kHkdfExpand);
/// The two halves of HKDF apart (HPKE labels its extract and expand steps separately).
Key32 hkdf_extract(ByteView salt, ByteView ikm);
CryptoResult<void> hkdf_expand(std::span<std::uint8_t> out, ByteView prk, ByteView info,
                               std::string_view failure_detail);

/// X25519 clamping of a scalar (RFC 7748).
void clamp_x25519(std::span<std::uint8_t, 32> scalar);
/// X25519(scalar, 9).
std::array<std::uint8_t, 32> x25519_base(std::span<const std::uint8_t, 32> scalar);
/// X25519(scalar, point); nullopt when the result is all zeros (a low-order point).
std::optional<Key32> x25519(std::span<const std::uint8_t, 32> scalar, std::span<const std::uint8_t, 32> point);

/// An Ed25519 key pair from its 32-byte secret (RFC 8032).
struct Ed25519KeyPair {
  Key32 secret;
  std::array<std::uint8_t, 32> public_key{};
};
Ed25519KeyPair ed25519_from_secret(std::span<const std::uint8_t, 32> secret);
std::array<std::uint8_t, 64> ed25519_sign(const Ed25519KeyPair& key, ByteView message);
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message,
                    std::span<const std::uint8_t, 64> signature);
/// Whether 32 bytes decode to a point of the curve (RFC 8032 section 5.1.3).
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> public_key);
/// The X25519 (Montgomery) u-coordinate of an Edwards point, or nullopt when it does not decode.
std::optional<std::array<std::uint8_t, 32>> ed25519_to_x25519_public(std::span<const std::uint8_t, 32> public_key);

/// XChaCha20-Poly1305 (24-byte nonce); the result is ciphertext then the 16-byte tag.
Bytes xchacha20poly1305_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                             ByteView aad, ByteView plaintext);
/// Opens into `out` (resized to the plaintext length); false when the tag fails.
bool xchacha20poly1305_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                            ByteView aad, ByteView ciphertext, SecretBytes& out);

/// ChaCha20-Poly1305 of RFC 8439 (12-byte nonce); the sealed form is appended to `out`.
void chacha20poly1305_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           ByteView aad, ByteView plaintext, Bytes& out);
/// Opens into `out` (resized to the plaintext length); false when the tag fails.
bool chacha20poly1305_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           ByteView aad, ByteView ciphertext, SecretBytes& out);

/// scrypt (RFC 7914) into `out` with N = 2^log_n.
CryptoResult<void> scrypt(std::span<std::uint8_t> out, ByteView password, ByteView salt, unsigned log_n,
                          unsigned r, unsigned p);

}  // namespace olva::crypto
