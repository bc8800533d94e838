#pragma once
// age key texts: post-quantum identities ("AGE-SECRET-KEY-PQ-1...") and recipients ("age1pq1..."),
// classic X25519 identities ("AGE-SECRET-KEY-1...") and recipients ("age1..."), and the classic
// recipient of a machine's Ed25519 SSH host key.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/age_pq.h"
#include "crypto/error.h"
#include "crypto/secret.h"

namespace olva::crypto {

/// The identity text of a 32-byte seed (77 characters, upper case).
SecretBytes age_identity_text(std::span<const std::uint8_t, 32> seed);
/// An identity text (surrounding white space allowed, all upper or all lower case) to its seed.
CryptoResult<Key32> parse_age_identity(std::string_view text);

/// The recipient text of a post-quantum recipient (lower case, beginning "age1pq1").
std::string age_recipient_text(const AgePqRecipient& recipient);
/// A recipient text to its key, with the ML-KEM-768 encapsulation-key check.
CryptoResult<AgePqRecipient> parse_age_recipient(std::string_view text);

/// A classic X25519 identity: its 32-byte secret scalar.
struct AgeX25519Identity {
  Key32 secret;
};
/// A classic X25519 recipient: its 32-byte public key.
struct AgeX25519Recipient {
  std::array<std::uint8_t, 32> public_key{};
  friend bool operator==(const AgeX25519Recipient&, const AgeX25519Recipient&) = default;
};

/// A fresh X25519 identity from the system random source.
CryptoResult<AgeX25519Identity> generate_age_x25519_identity();
AgeX25519Recipient age_x25519_recipient_of(const AgeX25519Identity& identity);
SecretBytes age_x25519_identity_text(const AgeX25519Identity& identity);
CryptoResult<AgeX25519Identity> parse_age_x25519_identity(std::string_view text);
std::string age_x25519_recipient_text(const AgeX25519Recipient& recipient);
CryptoResult<AgeX25519Recipient> parse_age_x25519_recipient(std::string_view text);

/// Why an OpenSSH public key line gives no age recipient.
struct SshRecipientRefusal {
  enum class Kind { NotSshPublicKey, OtherKeyType, InvalidEd25519Point, NotBech32 };
  Kind kind = Kind::NotSshPublicKey;
  std::string key_type;  // the line's first item, for OtherKeyType
  friend bool operator==(const SshRecipientRefusal&, const SshRecipientRefusal&) = default;
};

/// One OpenSSH "ssh-ed25519" public key line to the classic age recipient of its X25519
/// (Montgomery) form; the comment does not matter.
std::expected<std::string, SshRecipientRefusal> encode_age_recipient(std::string_view line);

}  // namespace olva::crypto
