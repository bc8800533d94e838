/*
 * Turns the layer's enumerations into text: contexts into the labels that separate uses of a key,
 * and errors into messages for display or for a general base error. The lookups rest on the
 * numeric order of the contexts.
 */
#include "crypto/error.h"

#include <array>

namespace olva::crypto {

namespace {
// Entries follow the values of CryptoContext: RecordBlob is 5 and takes the sixth label. A missing
// entry still compiles and leaves an empty label at the end. Envelopes are sealed with these texts
// as associated data, so a changed or moved label makes existing ones fail to open.
constexpr std::array<std::string_view, kCryptoContextCount> kLabels = {
    "olva/v1/master-from-phrase", "olva/v1/master-to-device", "olva/v1/identity-secret",
    "olva/v1/keyring-key",        "olva/v1/record-key",       "olva/v1/record-blob",
    "olva/v1/label",              "olva/v1/record-creation-id", "olva/v1/declaration-key",
    "olva/v1/declaration-blob",   "olva/v1/invitation",       "olva/v1/key-log-entry",
    "olva/v1/session-challenge",  "olva/v1/ssh-certificate",  "olva/v1/share-key",
    "olva/v1/share-grant",        "olva/v1/share-stream",     "olva/v1/agent-message",
    "olva/v1/reminder",
};
}  // namespace

std::string_view context_label(CryptoContext context) {
  const auto index = static_cast<std::size_t>(context);
  // Only a cast from an unchecked number can get here; it must not alias another context's label.
  return index < kCryptoContextCount ? kLabels[index] : std::string_view("olva/v1/invalid");
}

std::optional<CryptoContext> context_from_index(unsigned index) {
  // Checked before the cast, so a number from outside never becomes an unnamed context: 18 is
  // Reminder, 19 gives nullopt.
  if (index >= kCryptoContextCount) return std::nullopt;
  return static_cast<CryptoContext>(index);
}

std::string crypto_error_message(const CryptoError& error) {
  switch (error.kind) {
    case CryptoErrorKind::Decrypt:
      return "could not decrypt: wrong key, wrong context, or the data was modified";
    case CryptoErrorKind::Malformed:
      return "unsupported or malformed envelope: " + std::string(error.detail);
    case CryptoErrorKind::RandomSource:
      return "the system random number generator failed";
    case CryptoErrorKind::BadSignature:
      return "signature did not verify";
    case CryptoErrorKind::KeyDerivation:
      return "key derivation failed: " + std::string(error.detail);
    case CryptoErrorKind::BadPhrase:
      return "not a valid recovery phrase";
  }
  // Reached only by a kind outside the enumeration; it gets the same text as Decrypt.
  return "could not decrypt: wrong key, wrong context, or the data was modified";
}

base::Error to_base_error(const CryptoError& error) {
  base::ErrorKind kind = base::ErrorKind::other;
  if (error.kind == CryptoErrorKind::Malformed || error.kind == CryptoErrorKind::BadPhrase)
    kind = base::ErrorKind::invalid_input;
  return base::Error(kind, crypto_error_message(error));
}

}  // namespace olva::crypto
