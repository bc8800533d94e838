#pragma once
// The one error of the encryption layer, and the contexts that keep every use of a key apart.
//
// Every operation of libs/crypto returns `CryptoResult<T>` = std::expected<T, CryptoError>. Callers
// that carry the error on (the service client's `Crypto` variant, the organization authority's
// "crypto: " case) keep the CryptoError itself; `to_base_error` turns it into an olva::base::Error
// for code that only reports it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace olva::crypto {

/// The domain-separation contexts; the value is the position in this list (one byte on the wire).
enum class CryptoContext : std::uint8_t {
  MasterFromPhrase = 0,
  MasterToDevice = 1,
  IdentitySecret = 2,
  KeyringKey = 3,
  RecordKey = 4,
  RecordBlob = 5,
  Label = 6,
  RecordCreationId = 7,
  DeclarationKey = 8,
  DeclarationBlob = 9,
  Invitation = 10,
  KeyLogEntry = 11,
  SessionChallenge = 12,
  SshCertificate = 13,
  ShareKey = 14,
  ShareGrant = 15,
  ShareStream = 16,
  AgentMessage = 17,
  Reminder = 18,
};

inline constexpr std::size_t kCryptoContextCount = 19;

/// The label of a context: ASCII "olva/v1/...", no terminator or length enters the cryptography.
std::string_view context_label(CryptoContext context);

/// The context at a wire position, or nullopt past the last one.
std::optional<CryptoContext> context_from_index(unsigned index);

/// Labels used by exactly one derivation each; they are not contexts.
namespace labels {
inline constexpr std::string_view kKeyringX25519 = "olva/v1/keyring-x25519";
inline constexpr std::string_view kKeyringEd25519 = "olva/v1/keyring-ed25519";
inline constexpr std::string_view kKeyringMlKem1024 = "olva/v1/keyring-mlkem1024";
inline constexpr std::string_view kMlKem1024D = "olva/v1/mlkem1024-d";
inline constexpr std::string_view kMlKem1024Z = "olva/v1/mlkem1024-z";
inline constexpr std::string_view kHybridX25519MlKem1024 = "olva/v1/hybrid-x25519-mlkem1024";
inline constexpr std::string_view kFingerprint = "olva/v1/fingerprint";
inline constexpr std::string_view kKeyAttestation = "olva/v1/key-attestation";
}  // namespace labels

/// The kind of a CryptoError, in the order the layer defines them.
enum class CryptoErrorKind : std::uint8_t {
  Decrypt,
  Malformed,
  RandomSource,
  BadSignature,
  KeyDerivation,
  BadPhrase,
};

/// A failure of the encryption layer. `detail` (Malformed and KeyDerivation only) is always one of
/// the layer's fixed texts, never text built at run time, so it can never carry secret material.
struct CryptoError {
  CryptoErrorKind kind = CryptoErrorKind::Decrypt;
  std::string_view detail;

  static CryptoError decrypt() { return {CryptoErrorKind::Decrypt, {}}; }
  static CryptoError malformed(std::string_view fixed_detail) { return {CryptoErrorKind::Malformed, fixed_detail}; }
  static CryptoError random_source() { return {CryptoErrorKind::RandomSource, {}}; }
  static CryptoError bad_signature() { return {CryptoErrorKind::BadSignature, {}}; }
  static CryptoError key_derivation(std::string_view fixed_detail) {
    return {CryptoErrorKind::KeyDerivation, fixed_detail};
  }
  static CryptoError bad_phrase() { return {CryptoErrorKind::BadPhrase, {}}; }

  friend bool operator==(const CryptoError& a, const CryptoError& b) {
    return a.kind == b.kind && a.detail == b.detail;
  }
};

/// The displayed text of an error.
std::string crypto_error_message(const CryptoError& error);

/// The error as an olva::base::Error (kind invalid_input for Malformed/BadPhrase, other otherwise).
base::Error to_base_error(const CryptoError& error);

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

inline std::unexpected<CryptoError> fail(CryptoError e) { return std::unexpected(e); }

/// The fixed detail texts of the layer.
namespace detail_text {
// Key sets and wrapped keys.
inline constexpr std::string_view kIdentitySecretLength = "identity secret must be 32 bytes";
inline constexpr std::string_view kIdentityPublicLength = "identity public is the wrong length";
inline constexpr std::string_view kInvalidMlKemPublicKey = "invalid ml-kem public key";
inline constexpr std::string_view kWrappedKeyTooShort = "wrapped key too short";
inline constexpr std::string_view kUnknownAlgorithm = "unknown algorithm";
inline constexpr std::string_view kMissingMlKemCiphertext = "wrapped key is missing its ml-kem ciphertext";
inline constexpr std::string_view kUnknownEnvelopeVersion = "unknown envelope version";
inline constexpr std::string_view kMlKemCiphertextLength = "ml-kem ciphertext is the wrong length";
inline constexpr std::string_view kEnvelopeTooShort = "envelope too short";
// age files and key texts.
inline constexpr std::string_view kNotAgeV1File = "not an age v1 file";
inline constexpr std::string_view kNotArmoredAgeFile = "not an armored age file";
inline constexpr std::string_view kPqStanzaArguments = "an mlkem768x25519 stanza has two arguments";
inline constexpr std::string_view kPqStanzaEncapsulation = "an mlkem768x25519 stanza carries 1120 bytes";
inline constexpr std::string_view kPqStanzaBody = "an mlkem768x25519 stanza body is 32 bytes";
inline constexpr std::string_view kPqStanzaLowOrderShare = "an mlkem768x25519 stanza has a low-order X25519 share";
inline constexpr std::string_view kNotPqIdentity = "not an age post-quantum identity";
inline constexpr std::string_view kPqIdentityLength = "an age post-quantum identity is 32 bytes";
inline constexpr std::string_view kNotPqRecipient = "not an age post-quantum recipient";
// Classic age recipient types (X25519 and passphrase), read and written for interchange with age.
inline constexpr std::string_view kX25519StanzaArguments = "an X25519 stanza has one argument of 32 bytes";
inline constexpr std::string_view kX25519StanzaBody = "an X25519 stanza body is 32 bytes";
inline constexpr std::string_view kX25519StanzaLowOrderShare = "an X25519 stanza has a low-order share";
inline constexpr std::string_view kScryptStanzaArguments = "a scrypt stanza has a 16-byte salt and a work factor";
inline constexpr std::string_view kScryptStanzaBody = "a scrypt stanza body is 32 bytes";
inline constexpr std::string_view kScryptNotAlone = "a scrypt stanza must be the only stanza";
inline constexpr std::string_view kScryptWorkFactor = "the scrypt work factor is out of range";
inline constexpr std::string_view kNotX25519Identity = "not an age X25519 identity";
inline constexpr std::string_view kNotX25519Recipient = "not an age X25519 recipient";
inline constexpr std::string_view kNoRecipients = "an age file needs at least one recipient";
// Key derivation.
inline constexpr std::string_view kHkdfExpand = "hkdf expand";
inline constexpr std::string_view kHpkeExpand = "hpke expand";
inline constexpr std::string_view kNotPhraseContext = "context is not a phrase context";
inline constexpr std::string_view kSaltTooShort = "salt must be at least 8 bytes";
inline constexpr std::string_view kArgon2Parameters = "invalid argon2 parameters";
inline constexpr std::string_view kArgon2Failed = "argon2 failed";
inline constexpr std::string_view kScryptFailed = "scrypt failed";
}  // namespace detail_text

}  // namespace olva::crypto
