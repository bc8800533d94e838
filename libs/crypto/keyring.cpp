/*
 * Derives a keyring's X25519, Ed25519 and ML-KEM-1024 keys from one 32-byte seed, and wraps
 * 32-byte keys so that the holder of that seed can open them. New and restored keyrings both pass
 * through derive_keyring_keys, so the seed alone is enough to rebuild one. Wrapping makes an
 * X25519 and an ML-KEM shared secret, hashes both into a wrapping key and seals the payload under
 * it; opening recomputes the same hash from the private side. The two sides must therefore agree
 * on labels, field order and context.
 */
#include "crypto/keyring.h"

#include <algorithm>

namespace olva::crypto {

namespace {

// The label is what separates keys drawn from the same input, so changing one changes the derived
// key and cuts off whatever was wrapped to the old one.
CryptoResult<Key32> hkdf_label(std::span<const std::uint8_t> ikm, std::string_view info) {
  return hkdf_sha256_32(ikm, {}, as_bytes(info));
}

// Writes a 4-byte big-endian length before the data, so a 32-byte field starts 00 00 00 20.
// Without it "ab", "c" and "a", "bc" would join to the same bytes. The length must fit in 32 bits.
void put_field(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

// The layout is fixed by offset: X25519 at 0, Ed25519 at 32, ML-KEM from 64 to the end at 1632.
// identity_public_from_bytes reads the same offsets.
std::vector<std::uint8_t> KeyringPublicKeys::to_bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(kKeyringPublicSize);
  out.insert(out.end(), x25519.begin(), x25519.end());
  out.insert(out.end(), ed25519.begin(), ed25519.end());
  out.insert(out.end(), mlkem_encaps_key.begin(), mlkem_encaps_key.end());
  return out;
}

// Expands the seed into the two 32-byte values ML-KEM key generation takes. The result is
// deterministic, which lets open_envelope rebuild the decapsulation key when needed instead of
// keeping it in KeyringKeys.
CryptoResult<MlKem1024::KeyPair> derive_mlkem_decapsulation_key(std::span<const std::uint8_t, 32> mlkem_seed) {
  auto d = OLVA_TRY(hkdf_label(mlkem_seed, labels::kMlKem1024D));
  auto z = OLVA_TRY(hkdf_label(mlkem_seed, labels::kMlKem1024Z));
  auto pair = MlKem1024::keygen_from_seed(d.span(), z.span());
  // Key generation fails only on a seed of the wrong length, which 32-byte HKDF outputs never are.
  if (!pair) return fail(CryptoError::key_derivation(detail_text::kHkdfExpand));
  return std::move(*pair);
}

CryptoResult<std::array<std::uint8_t, kMlKem1024EncapsKeySize>> mlkem_encapsulation_key_from_seed(
    std::span<const std::uint8_t, 32> mlkem_seed) {
  auto pair = OLVA_TRY(derive_mlkem_decapsulation_key(mlkem_seed));
  return pair.encaps_key;  // the decapsulation key wipes itself here
}

// m is the only randomness in encapsulation: the same m and key give the same secret and
// ciphertext, so callers must draw a new one each time.
CryptoResult<MlKem1024::Encapsulation> mlkem_encapsulate(std::span<const std::uint8_t> encaps_key,
                                                         std::span<const std::uint8_t, 32> m) {
  if (!MlKem1024::check_encaps_key(encaps_key))
    return fail(CryptoError::malformed(detail_text::kInvalidMlKemPublicKey));
  auto enc = MlKem1024::encaps(encaps_key, m);
  if (!enc) return fail(CryptoError::malformed(detail_text::kInvalidMlKemPublicKey));
  return std::move(*enc);
}

CryptoResult<KeyringKeys> derive_keyring_keys(std::span<const std::uint8_t, 32> seed) {
  KeyringKeys keys;
  // Kept because open_envelope derives the ML-KEM seed from it again.
  keys.seed = Key32(seed);
  // Stored unclamped; the functions that use it clamp their own copy.
  keys.x25519_secret = OLVA_TRY(hkdf_label(seed, labels::kKeyringX25519));
  auto ed = OLVA_TRY(hkdf_label(seed, labels::kKeyringEd25519));
  keys.ed25519 = ed25519_from_secret(ed.span());
  auto mlkem_seed = OLVA_TRY(hkdf_label(seed, labels::kKeyringMlKem1024));
  keys.mlkem_encaps_key = OLVA_TRY(mlkem_encapsulation_key_from_seed(mlkem_seed.span()));
  return keys;
}

CryptoResult<KeyringKeys> generate_keyring_keys() {
  Key32 seed;
  OLVA_TRY(random_bytes(seed.span()));
  return derive_keyring_keys(seed.span());
}

// The length check has to come first, since taking the first 32 bytes of a shorter span is
// undefined.
CryptoResult<KeyringKeys> identity_secret_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) return fail(CryptoError::malformed(detail_text::kIdentitySecretLength));
  return derive_keyring_keys(bytes.first<32>());
}

KeyringPublicKeys derive_keyring_public_keys(const KeyringKeys& keys) {
  KeyringPublicKeys pub;
  Key32 clamped = keys.x25519_secret;
  clamp_x25519(clamped.span());
  pub.x25519 = x25519_base(clamped.span());
  pub.ed25519 = keys.ed25519.public_key;
  pub.mlkem_encaps_key = keys.mlkem_encaps_key;
  return pub;
}

// Length is checked before anything is read by offset. The ML-KEM key and the Ed25519 point are
// validated here; the X25519 bytes are taken as they are, and a failed exchange with them surfaces
// in wrap_key_to_keyring.
CryptoResult<KeyringPublicKeys> identity_public_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeyringPublicSize) return fail(CryptoError::malformed(detail_text::kIdentityPublicLength));
  if (!MlKem1024::check_encaps_key(bytes.subspan(64)))
    return fail(CryptoError::malformed(detail_text::kInvalidMlKemPublicKey));
  KeyringPublicKeys pub;
  std::copy_n(bytes.begin(), 32, pub.x25519.begin());
  std::copy_n(bytes.begin() + 32, 32, pub.ed25519.begin());
  std::copy_n(bytes.begin() + 64, kMlKem1024EncapsKeySize, pub.mlkem_encaps_key.begin());
  if (!ed25519_point_decodes(pub.ed25519)) return fail(CryptoError::bad_signature());
  return pub;
}

SecretBytes key_to_bytes(std::span<const std::uint8_t, 32> key) {
  SecretBytes out(32);
  out.bytes().assign(key.begin(), key.end());
  return out;
}

// Drawn from fresh random bytes, so this key belongs to no keyring seed and cannot be derived
// again.
CryptoResult<Ed25519KeyPair> generate_ed25519_key() {
  Key32 secret;
  OLVA_TRY(random_bytes(secret.span()));
  return ed25519_from_secret(secret.span());
}

// Mixes both shared secrets, so knowing just one of them does not give the key. The context,
// ciphertext and public keys are hashed too, which ties the result to this one exchange and
// receiver.
Key32 hybrid_wrapping_key(CryptoContext context, std::span<const std::uint8_t, 32> mlkem_shared,
                          std::span<const std::uint8_t, 32> x25519_shared, std::span<const std::uint8_t> ciphertext,
                          std::span<const std::uint8_t, 32> ephemeral_public,
                          std::span<const std::uint8_t, 32> receiver_x25519,
                          std::span<const std::uint8_t> receiver_encaps_key) {
  std::vector<std::uint8_t> input;
  // Growing the vector midway would leave the shared secrets in freed memory that the wipe below
  // cannot reach, so the reserve must cover the eight length prefixes and all the fields. Raise it
  // when adding a field or a longer label.
  input.reserve(8 * 4 + 31 + 32 + 64 + ciphertext.size() + 64 + receiver_encaps_key.size());
  put_field(input, as_bytes(labels::kHybridX25519MlKem1024));
  put_field(input, as_bytes(context_label(context)));
  put_field(input, mlkem_shared);
  put_field(input, x25519_shared);
  put_field(input, ciphertext);
  put_field(input, ephemeral_public);
  put_field(input, receiver_x25519);
  put_field(input, receiver_encaps_key);
  auto digest = sha3_256({input});
  wipe(input);  // it holds both shared secrets
  Key32 key{std::span<const std::uint8_t, 32>(digest)};
  // The digest is the wrapping key itself, so the local copy goes once Key32 holds it.
  wipe(digest.data(), digest.size());
  return key;
}

// The ephemeral key, m and the nonce are new on each call, so wrapping the same key twice gives
// unrelated output.
CryptoResult<WrappedKey> wrap_key_to_keyring(const KeyringPublicKeys& receiver, CryptoContext context,
                                             std::span<const std::uint8_t, 32> key) {
  Key32 ephemeral;
  OLVA_TRY(random_bytes(ephemeral.span()));
  clamp_x25519(ephemeral.span());
  WrappedKey out;
  out.ephemeral_public = x25519_base(ephemeral.span());
  auto x_shared = x25519(ephemeral.span(), receiver.x25519);
  if (!x_shared) return fail(CryptoError::bad_signature());
  Key32 m;
  OLVA_TRY(random_bytes(m.span()));
  auto enc = OLVA_TRY(mlkem_encapsulate(receiver.mlkem_encaps_key, m.span()));
  Key32 wrapping = hybrid_wrapping_key(context, enc.shared_secret.span(), x_shared->span(), enc.ciphertext,
                                       out.ephemeral_public, receiver.x25519, receiver.mlkem_encaps_key);
  SealedEnvelope envelope;
  OLVA_TRY(random_bytes(envelope.nonce));
  // The context label is authenticated here as well as hashed into the wrapping key; decryption
  // has to name the same context.
  envelope.ciphertext = xchacha20poly1305_seal(wrapping.span(), envelope.nonce, as_bytes(context_label(context)), key);
  out.mlkem_ciphertext.assign(enc.ciphertext.begin(), enc.ciphertext.end());
  out.sealed_envelope = encode_envelope(envelope);
  return out;
}

// No lengths are written: the envelope is found at 2 + 32 + 1568 = 1602 only because an
// ML-KEM-1024 ciphertext has a fixed size.
std::vector<std::uint8_t> encode_wrapped_key(const WrappedKey& wrapped) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + 32 + wrapped.mlkem_ciphertext.size() + wrapped.sealed_envelope.size());
  out.push_back(wrapped.version);
  out.push_back(wrapped.algorithm);
  out.insert(out.end(), wrapped.ephemeral_public.begin(), wrapped.ephemeral_public.end());
  out.insert(out.end(), wrapped.mlkem_ciphertext.begin(), wrapped.mlkem_ciphertext.end());
  out.insert(out.end(), wrapped.sealed_envelope.begin(), wrapped.sealed_envelope.end());
  return out;
}

CryptoResult<WrappedKey> parse_wrapped_key(std::span<const std::uint8_t> bytes) {
  // Guards the read of the algorithm byte and the ephemeral key at offsets 2 to 33. The algorithm
  // is checked before the longer length, so a short input of another kind is reported as unknown,
  // not as lacking a ciphertext.
  if (bytes.size() <= 33) return fail(CryptoError::malformed(detail_text::kWrappedKeyTooShort));
  if (bytes[1] != kWrappedKeyHybrid) return fail(CryptoError::malformed(detail_text::kUnknownAlgorithm));
  if (bytes.size() <= 1601) return fail(CryptoError::malformed(detail_text::kMissingMlKemCiphertext));
  WrappedKey w;
  // Any version is accepted at this point; open_envelope rejects the ones it does not know.
  w.version = bytes[0];
  w.algorithm = bytes[1];
  std::copy_n(bytes.begin() + 2, 32, w.ephemeral_public.begin());
  w.mlkem_ciphertext.assign(bytes.begin() + 34, bytes.begin() + kWrappedKeyEnvelopeOffset);
  w.sealed_envelope.assign(bytes.begin() + kWrappedKeyEnvelopeOffset, bytes.end());
  return w;
}

CryptoResult<Key32> open_envelope(const KeyringKeys& keys, CryptoContext context, const WrappedKey& wrapped) {
  if (wrapped.version != kWrappedKeyVersion) return fail(CryptoError::malformed(detail_text::kUnknownEnvelopeVersion));
  if (wrapped.algorithm != kWrappedKeyHybrid) return fail(CryptoError::malformed(detail_text::kUnknownAlgorithm));
  Key32 own = keys.x25519_secret;
  clamp_x25519(own.span());
  auto x_shared = x25519(own.span(), wrapped.ephemeral_public);
  if (!x_shared) return fail(CryptoError::bad_signature());
  auto mlkem_seed = OLVA_TRY(hkdf_label(keys.seed.span(), labels::kKeyringMlKem1024));
  // A WrappedKey need not come from parse_wrapped_key, so the size is checked here too.
  if (wrapped.mlkem_ciphertext.size() != kMlKem1024CiphertextSize)
    return fail(CryptoError::malformed(detail_text::kMlKemCiphertextLength));
  Key32 mlkem_shared;
  {
    auto pair = OLVA_TRY(derive_mlkem_decapsulation_key(mlkem_seed.span()));
    // ML-KEM does not report a modified ciphertext of the right length: it returns an unrelated
    // secret, and the failure appears when the envelope is decrypted.
    auto ss = MlKem1024::decaps(pair.decaps_key.span(), wrapped.mlkem_ciphertext);
    if (!ss) return fail(CryptoError::decrypt());
    mlkem_shared = Key32(ss->span());
  }  // the decapsulation key is wiped here
  // Must equal the receiver key hashed when wrapping, so it is computed from the same clamped
  // secret.
  const auto own_public = x25519_base(own.span());
  Key32 wrapping = hybrid_wrapping_key(context, mlkem_shared.span(), x_shared->span(), wrapped.mlkem_ciphertext,
                                       wrapped.ephemeral_public, own_public, keys.mlkem_encaps_key);
  auto envelope = OLVA_TRY(decode_envelope(wrapped.sealed_envelope));
  auto plain = OLVA_TRY(decrypt_envelope(envelope, context, wrapping.span()));
  // A correctly sealed envelope can still hold another length, and the fixed 32-byte span below
  // needs exactly 32.
  if (plain.size() != 32) return fail(CryptoError::decrypt());
  return Key32(std::span<const std::uint8_t, 32>(plain.bytes().data(), 32));
}

}  // namespace olva::crypto
