/*
 * Links the client's map of held keyring seeds to the encryption layer and passes that layer's
 * failures on as ClientError values. Wrapping runs in a fixed order: find the seed, seal it to the
 * recipient, encode the result as bytes. Nothing is kept between calls.
 */
#include "client/sealing.h"

#include "crypto/encoding.h"
#include "crypto/purpose.h"

namespace olva::client {

ClientError crypto_client_error(const crypto::CryptoError& e) {
  return ClientError::crypto(crypto::crypto_error_message(e));
}

ClientResult<std::vector<std::uint8_t>> wrap_key_to_keyring_id(const HeldKeyringSeeds& held, const KeyringId& id,
                                                               const crypto::KeyringPublicKeys& recipient) {
  auto it = held.find(id);
  // A missing id ends here, before any sealing, so an empty map gives the locked error too.
  if (it == held.end()) return fail(ClientError::account_locked());
  auto wrapped =
      OLVA_TRY_MAP(crypto::wrap_key_to_keyring(recipient, crypto::CryptoContext::KeyringKey, it->second.span()),
                   crypto_client_error);
  return crypto::encode_wrapped_key(wrapped);
}

ClientResult<crypto::Key32> derive_share_stream_key(std::span<const std::uint8_t, 32> key, std::string_view first,
                                                    std::string_view second, std::string_view third) {
  auto k = OLVA_TRY_MAP(crypto::derive_share_stream_key(key, first, second, third), crypto_client_error);
  return k;
}

}  // namespace olva::client
