#include "client/sealing.h"

#include "crypto/encoding.h"
#include "crypto/notification.h"
#include "crypto/purpose.h"

namespace olva::client {

ClientError crypto_client_error(const crypto::CryptoError& e) {
  return ClientError::crypto(crypto::crypto_error_message(e));
}

ClientResult<std::vector<std::uint8_t>> wrap_key_to_keyring_id(const HeldKeyringSeeds& held, const KeyringId& id,
                                                               const crypto::KeyringPublicKeys& recipient) {
  auto it = held.find(id);
  if (it == held.end()) return fail(ClientError::account_locked());
  auto wrapped =
      OLVA_TRY_MAP(crypto::wrap_key_to_keyring(recipient, crypto::CryptoContext::KeyringKey, it->second.span()),
                   crypto_client_error);
  return crypto::encode_wrapped_key(wrapped);
}

ClientResult<ReminderSent> send_reminder(const ApiClient& client, std::string_view org, std::string_view to,
                                         std::string_view reminder, std::string_view note,
                                         std::optional<std::string> email, const crypto::KeyringKeys& sender,
                                         const crypto::KeyringPublicKeys& recipient) {
  auto sealed = crypto::seal_notification(sender, recipient, crypto::CryptoContext::Reminder, note);
  if (!sealed) return fail(ClientError::crypto(sealed.error().message()));
  ReminderRequest body{std::string(to), std::string(reminder), crypto::base64_encode(*sealed, true), std::move(email)};
  return send_sealed_reminder(client, org, body);
}

ClientResult<std::string> open_reminder(const crypto::KeyringKeys& own, const crypto::KeyringPublicKeys& sender,
                                        std::span<const std::uint8_t> sealed) {
  auto opened = crypto::open_sealed_notification(own, sender, sealed, crypto::CryptoContext::Reminder);
  if (!opened) return fail(ClientError::crypto(opened.error().message()));
  return std::move(*opened);
}

ClientResult<crypto::Key32> derive_share_stream_key(std::span<const std::uint8_t, 32> key, std::string_view first,
                                                    std::string_view second, std::string_view third) {
  auto k = OLVA_TRY_MAP(crypto::derive_share_stream_key(key, first, second, third), crypto_client_error);
  return k;
}

}  // namespace olva::client
