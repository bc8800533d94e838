/*
 * Creates and opens the wrapped copies of an account's 32-byte master key. The master seals the
 * identity seed, and is itself wrapped either to a device's public keys or under a key stretched
 * from a recovery phrase. Both unlock paths therefore run in the same order: recover the master
 * first, then use it to open the sealed identity. Each kind of wrapping has its own CryptoContext,
 * and the sealing and opening sides must name the same one.
 */
#include "client/account/account_keys.h"

#include <algorithm>

#include "base/text.h"
#include "crypto/envelope.h"
#include "crypto/phrase.h"
#include "crypto/primitives.h"

namespace olva::client::account {

// Hashes the label followed by the public key bytes, so the same keys give the same id, 64 hex
// characters long. Changing the label or the byte encoding would change the id of existing
// devices.
std::string derive_device_id(const crypto::KeyringPublicKeys& keys) {
  static constexpr std::string_view label = "olva/v1/device-id";
  auto bytes = keys.to_bytes();
  auto digest = crypto::sha256({crypto::as_bytes(label), bytes});
  return base::to_hex(digest);
}

Bytes public_form(const crypto::KeyringKeys& keys) { return crypto::derive_keyring_public_keys(keys).to_bytes(); }

// The random secret is a seed: unlock_identity_with_device_key rebuilds the device keyring from
// it, so the derived private keys need not be kept. The blob, id and public key all come from one
// derived public keyring and must stay in step.
crypto::CryptoResult<NewDeviceKey> create_device_key(std::span<const std::uint8_t, 32> master) {
  NewDeviceKey out;
  OLVA_TRY(crypto::random_bytes(out.secret.span()));
  auto keys = OLVA_TRY(crypto::identity_secret_from_bytes(out.secret.span()));
  auto pub = crypto::derive_keyring_public_keys(keys);
  auto wrapped = OLVA_TRY(crypto::wrap_key_to_keyring(pub, crypto::CryptoContext::MasterToDevice, master));
  out.blob = crypto::encode_wrapped_key(wrapped);
  out.id = derive_device_id(pub);
  out.public_key = pub.to_bytes();
  return out;
}

// Only the seed is sealed; open_identity derives the rest of the keyring from it again.
crypto::CryptoResult<Bytes> seal_identity(std::span<const std::uint8_t, 32> master,
                                          const crypto::KeyringKeys& identity) {
  auto env = OLVA_TRY(crypto::seal_envelope(master, crypto::CryptoContext::IdentitySecret, identity.seed.span()));
  return crypto::encode_envelope(env);
}

crypto::CryptoResult<crypto::KeyringKeys> open_identity(std::span<const std::uint8_t, 32> master,
                                                        std::span<const std::uint8_t> sealed_identity) {
  auto env = OLVA_TRY(crypto::decode_envelope(sealed_identity));
  auto secret = OLVA_TRY(crypto::decrypt_envelope(env, crypto::CryptoContext::IdentitySecret, master));
  return crypto::identity_secret_from_bytes(secret.span());
}

crypto::CryptoResult<AccountKeys> generate_account_keys() {
  AccountKeys out;
  // The master must be filled before the two calls below that use it, or they would seal and wrap
  // an unset key.
  OLVA_TRY(crypto::random_bytes(out.keys.master.span()));
  out.keys.identity = OLVA_TRY(crypto::generate_keyring_keys());
  out.sealed_identity = OLVA_TRY(seal_identity(out.keys.master.span(), out.keys.identity));
  out.device = OLVA_TRY(create_device_key(out.keys.master.span()));
  return out;
}

crypto::CryptoResult<UnlockedKeys> unlock_identity_with_device_key(std::span<const std::uint8_t> blob,
                                                                   std::span<const std::uint8_t, 32> device_key,
                                                                   std::span<const std::uint8_t> sealed_identity) {
  auto device = OLVA_TRY(crypto::identity_secret_from_bytes(device_key));
  auto wrapped = OLVA_TRY(crypto::parse_wrapped_key(blob));
  UnlockedKeys out;
  out.master = OLVA_TRY(crypto::open_envelope(device, crypto::CryptoContext::MasterToDevice, wrapped));
  out.identity = OLVA_TRY(open_identity(out.master.span(), sealed_identity));
  return out;
}

namespace {

// The limits are inclusive: a cost equal to its maximum passes, one above it fails before any
// stretching is done.
crypto::CryptoResult<crypto::StretchParams> checked_stretch(const Stretch& s) {
  if (s.memory_kib > kMaxStretchMemoryKib || s.passes > kMaxStretchPasses || s.lanes > kMaxStretchLanes)
    return crypto::fail(crypto::CryptoError::key_derivation("argon2 cost above this machine's limit"));
  return crypto::StretchParams{s.memory_kib, s.passes, s.lanes};
}

}  // namespace

// Keep the costs within the kMaxStretch limits, because open_phrase_wrapper refuses larger ones.
// Salt and costs are returned beside the blob since opening must repeat the same derivation.
crypto::CryptoResult<PhraseWrapper> make_phrase_wrapper(std::span<const std::uint8_t, 32> master,
                                                        std::uint32_t memory_kib, std::uint32_t passes,
                                                        std::uint32_t lanes) {
  auto mnemonic = OLVA_TRY(crypto::new_recovery_phrase());
  PhraseWrapper out;
  // Sized first because random_bytes fills the existing bytes and does not grow the buffer.
  out.stretch.salt.resize(16);
  OLVA_TRY(crypto::random_bytes(out.stretch.salt));
  out.stretch.memory_kib = memory_kib;
  out.stretch.passes = passes;
  out.stretch.lanes = lanes;
  auto key = OLVA_TRY(crypto::master_key_from_mnemonic(mnemonic, out.stretch.salt,
                                                       crypto::StretchParams{memory_kib, passes, lanes}));
  auto env = OLVA_TRY(crypto::seal_envelope(key.span(), crypto::CryptoContext::MasterFromPhrase, master));
  out.blob = crypto::encode_envelope(env);
  auto text = mnemonic.phrase_text();
  out.phrase.assign(text.view());
  return out;
}

crypto::CryptoResult<UnlockedKeys> open_phrase_wrapper(const Wrapper& wrapper, std::string_view phrase,
                                                       std::span<const std::uint8_t> sealed_identity) {
  const auto* secret = std::get_if<PhraseSecret>(&wrapper.secret);
  if (!secret) return crypto::fail(crypto::CryptoError::malformed("not a phrase wrapper"));
  // The costs come from the wrapper, so they are checked before they can drive the expensive
  // derivation.
  auto params = OLVA_TRY(checked_stretch(secret->stretch));
  auto mnemonic = OLVA_TRY(crypto::parse_recovery_phrase(phrase));
  auto key = OLVA_TRY(crypto::master_key_from_mnemonic(mnemonic, secret->stretch.salt, params));
  auto env = OLVA_TRY(crypto::decode_envelope(wrapper.blob));
  auto plain = OLVA_TRY(crypto::decrypt_envelope(env, crypto::CryptoContext::MasterFromPhrase, key.span()));
  // The copy below writes plain.size() bytes into a 32-byte key: 33 would overrun it and 31 would
  // leave the last byte unset.
  if (plain.size() != 32) return crypto::fail(crypto::CryptoError::malformed("master key must be 32 bytes"));
  UnlockedKeys out;
  std::copy(plain.bytes().begin(), plain.bytes().end(), out.master.data());
  out.identity = OLVA_TRY(open_identity(out.master.span(), sealed_identity));
  return out;
}

ClientError account_crypto_error(const crypto::CryptoError& e) {
  return ClientError::authority("crypto: " + crypto::crypto_error_message(e));
}

DeviceKey device_key_of(const crypto::Key32& key) {
  // The length is passed explicitly because raw key bytes may contain zeros and have no
  // terminator.
  return DeviceKey(std::string_view(reinterpret_cast<const char*>(key.data()), 32));
}

}  // namespace olva::client::account
