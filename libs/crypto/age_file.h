#pragma once
// age v1 files: the header with its recipient stanzas and MAC, the chunked ChaCha20-Poly1305
// payload, and the ASCII armor. Written to post-quantum ("mlkem768x25519"), X25519 or passphrase
// ("scrypt") recipients; read with the matching identities. The whole file is held in memory.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crypto/age_keys.h"
#include "crypto/age_pq.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace olva::crypto {

inline constexpr std::size_t kAgeChunkSize = 65536;
/// The work factor (log2 N) of passphrase files this layer writes unless told otherwise.
inline constexpr unsigned kAgeScryptDefaultWorkFactor = 18;
/// The largest work factor a passphrase file may ask of the reader.
inline constexpr unsigned kAgeScryptMaxWorkFactor = 22;

/// A file's 16-byte key.
using AgeFileKey = Secret<16>;

/// One stanza of a header: its arguments (the type first) and its decoded body.
struct AgeStanza {
  std::vector<std::string> args;
  std::vector<std::uint8_t> body;
};

/// A passphrase recipient; the work factor is log2 of scrypt's N.
struct AgeScryptRecipient {
  std::string passphrase;
  unsigned work_factor = kAgeScryptDefaultWorkFactor;
  ~AgeScryptRecipient() { wipe(passphrase); }
};

/// A post-quantum identity: its 32-byte seed.
struct AgePqIdentity {
  Key32 seed;
};

/// A passphrase identity.
struct AgeScryptIdentity {
  std::string passphrase;
  unsigned max_work_factor = kAgeScryptMaxWorkFactor;
  ~AgeScryptIdentity() { wipe(passphrase); }
};

using AgeRecipient = std::variant<AgePqRecipient, AgeX25519Recipient, AgeScryptRecipient>;
using AgeIdentity = std::variant<AgePqIdentity, AgeX25519Identity, AgeScryptIdentity>;

/// Encrypts to every recipient (a passphrase recipient must be the only one).
CryptoResult<std::vector<std::uint8_t>> age_encrypt(std::span<const AgeRecipient> recipients,
                                                    std::span<const std::uint8_t> plaintext);

/// Decrypts with the first stanza, in header order, that one of the identities opens. Structural
/// faults of the header are Malformed "not an age v1 file"; everything cryptographic is Decrypt.
CryptoResult<SecretBytes> age_decrypt(std::span<const AgeIdentity> identities, std::span<const std::uint8_t> file);

/// The post-quantum profile: one "mlkem768x25519" stanza written, and only such stanzas read.
CryptoResult<std::vector<std::uint8_t>> write_age_file(const AgePqRecipient& recipient,
                                                       std::span<const std::uint8_t> plaintext);
CryptoResult<SecretBytes> read_age_file(std::span<const Key32> identities, std::span<const std::uint8_t> file);

/// ASCII armor: PEM-style markers around padded base64 in 64-character lines.
std::string armor_age_file(std::span<const std::uint8_t> file);
CryptoResult<std::vector<std::uint8_t>> dearmor_age_file(std::string_view text);

// The pieces shared by writing and reading, exposed for tests.

/// HMAC-SHA256 key for the header MAC: HKDF(file key, no salt, "header").
CryptoResult<Key32> age_header_mac_key(const AgeFileKey& file_key);
/// HKDF(file key, salt = payload nonce, "payload").
CryptoResult<Key32> age_payload_key(const AgeFileKey& file_key, std::span<const std::uint8_t, 16> nonce);

/// A parsed header: its stanzas, the bytes the MAC covers, the MAC and where the payload starts.
struct AgeHeader {
  std::vector<AgeStanza> stanzas;
  std::size_t mac_covered = 0;  // bytes from the start through the "---" of the MAC line
  std::array<std::uint8_t, 32> mac{};
  std::size_t payload_offset = 0;
};
CryptoResult<AgeHeader> parse_age_header(std::span<const std::uint8_t> file);

}  // namespace olva::crypto
