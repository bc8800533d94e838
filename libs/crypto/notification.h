#pragma once
// Sealed notifications (agent messages, reminders): signed by the sender, readable only by the
// recipient. Byte form: a 64-byte context signature over the rest, then a 2-byte big-endian length
// and a key wrapped to the recipient, then the envelope of the text under that content key (the
// purpose label is the envelope's associated data, as for every sealed envelope).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/error.h"
#include "crypto/keyring.h"

namespace olva::crypto {

/// A failure to seal or open a notification: an encryption-layer error, or a framing problem named
/// by one of the fixed `sealing` texts below.
struct NotificationError {
  bool is_crypto = true;
  CryptoError crypto;
  std::string_view sealing;

  static NotificationError from(CryptoError e) { return {true, e, {}}; }
  static NotificationError framing(std::string_view text) { return {false, {}, text}; }
  std::string message() const { return is_crypto ? crypto_error_message(crypto) : std::string(sealing); }
};

namespace detail_text {
inline constexpr std::string_view kNotificationTooShort = "sealed notification too short";
inline constexpr std::string_view kNotificationKeyTooLong = "a wrapped key longer than a sealed notification can frame";
inline constexpr std::string_view kNotificationNotText = "a sealed notification that is not UTF-8 text";
}  // namespace detail_text

/// Seals `plaintext` for `recipient` under `purpose`, signed by `sender`.
std::expected<std::vector<std::uint8_t>, NotificationError> seal_notification(
    const KeyringKeys& sender, const KeyringPublicKeys& recipient, CryptoContext purpose, std::string_view plaintext);

/// Checks the sender's signature, opens the content key with `own` and the text with it.
std::expected<std::string, NotificationError> open_sealed_notification(const KeyringKeys& own,
                                                                       const KeyringPublicKeys& sender,
                                                                       std::span<const std::uint8_t> sealed,
                                                                       CryptoContext purpose);

}  // namespace olva::crypto
