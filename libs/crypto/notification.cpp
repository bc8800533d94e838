/*
 * Turns a text into one signed byte string and back. Sealing wraps a fresh random content key to
 * the recipient, encrypts the text under that key, frames both and signs the frame. Opening peels
 * the same layers from the outside in and stops at the first failure. One purpose goes into the
 * key wrap, the envelope and the signature, so both sides must pass the same value.
 */
#include "crypto/notification.h"

#include "base/text.h"
#include "crypto/envelope.h"
#include "crypto/signature.h"

namespace olva::crypto {

std::expected<std::vector<std::uint8_t>, NotificationError> seal_notification(
    const KeyringKeys& sender, const KeyringPublicKeys& recipient, CryptoContext purpose, std::string_view plaintext) {
  using E = NotificationError;
  Key32 content_key;
  OLVA_TRY_MAP(random_bytes(content_key.span()), E::from);
  auto wrapped = OLVA_TRY_MAP(wrap_key_to_keyring(recipient, purpose, content_key.span()), E::from);
  const auto wrapped_bytes = encode_wrapped_key(wrapped);
  // Two length bytes hold at most 65535; without this limit the casts below would drop the high
  // bits of a larger size.
  if (wrapped_bytes.size() >= 65536) return std::unexpected(E::framing(detail_text::kNotificationKeyTooLong));
  auto envelope = OLVA_TRY_MAP(seal_envelope(content_key.span(), purpose, as_bytes(plaintext)), E::from);
  std::vector<std::uint8_t> message;
  const auto envelope_bytes = encode_envelope(envelope);
  message.reserve(2 + wrapped_bytes.size() + envelope_bytes.size());
  // High byte first: a length of 1000 is written as 3, 232 and read back as 3 * 256 + 232.
  message.push_back(static_cast<std::uint8_t>(wrapped_bytes.size() >> 8));
  message.push_back(static_cast<std::uint8_t>(wrapped_bytes.size()));
  message.insert(message.end(), wrapped_bytes.begin(), wrapped_bytes.end());
  message.insert(message.end(), envelope_bytes.begin(), envelope_bytes.end());
  // Signing comes last so that the signature also covers the length bytes and the wrapped key.
  const auto signature = sign_with_context(sender, purpose, message);
  std::vector<std::uint8_t> out(signature.begin(), signature.end());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::expected<std::string, NotificationError> open_sealed_notification(const KeyringKeys& own,
                                                                       const KeyringPublicKeys& sender,
                                                                       std::span<const std::uint8_t> sealed,
                                                                       CryptoContext purpose) {
  using E = NotificationError;
  // first<64>() and subspan(64) are undefined on a shorter span.
  if (sealed.size() < 64) return std::unexpected(E::framing(detail_text::kNotificationTooShort));
  const auto signature = sealed.first<64>();
  const auto message = sealed.subspan(64);
  OLVA_TRY_MAP(verify_with_context(sender, purpose, message, signature), E::from);
  // With 64 or 65 sealed bytes the signed part has no room for a length.
  if (message.size() < 2) return std::unexpected(E::framing(detail_text::kNotificationTooShort));
  const std::size_t key_len = (std::size_t{message[0]} << 8) | message[1];
  // key_len is at most 65535, so the sum cannot wrap. Equality passes and leaves an empty span for
  // decode_envelope.
  if (2 + key_len > message.size()) return std::unexpected(E::framing(detail_text::kNotificationTooShort));
  auto wrapped = OLVA_TRY_MAP(parse_wrapped_key(message.subspan(2, key_len)), E::from);
  auto content_key = OLVA_TRY_MAP(open_envelope(own, purpose, wrapped), E::from);
  auto envelope = OLVA_TRY_MAP(decode_envelope(message.subspan(2 + key_len)), E::from);
  auto plain = OLVA_TRY_MAP(decrypt_envelope(envelope, purpose, content_key.span()), E::from);
  if (!base::is_valid_utf8(plain.view())) return std::unexpected(E::framing(detail_text::kNotificationNotText));
  return std::string(plain.view());
}

}  // namespace olva::crypto
