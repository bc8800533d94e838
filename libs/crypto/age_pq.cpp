/*
 * Turns a 32-byte identity seed into a hybrid key pair, encapsulates to it and decapsulates with
 * it, and derives the stanza's key and nonce from the result. The recipient and the decapsulation
 * both go through expand_seed, so the key pair is rebuilt from the seed on each call.
 * Encapsulation and decapsulation meet in combine, which must get the same four values in the same
 * order on both sides. The 32-byte secret it gives is the input of hpke_key_schedule, which
 * extracts three times and then expands twice over byte strings framed by labeled.
 */
#include "crypto/age_pq.h"

#include <algorithm>
#include <string_view>

#include "crypto/mlkem.h"
#include "crypto/primitives.h"

namespace olva::crypto {

namespace {

// The X-Wing combiner label "\.//^\".
constexpr std::array<std::uint8_t, 6> kCombinerLabel = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};
// HPKE suite: KEM 0x647A, KDF 0x0001 (HKDF-SHA256), AEAD 0x0003 (ChaCha20-Poly1305).
constexpr std::array<std::uint8_t, 10> kSuiteId = {'H', 'P', 'K', 'E', 0x64, 0x7a, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kHpkeVersion = "HPKE-v1";
// The info string age assigns to its mlkem768x25519 recipient type.
constexpr std::string_view kAgePqInfo = "age-encryption.org/mlkem768x25519";

struct ExpandedSeed {
  MlKem768::KeyPair mlkem;
  Key32 x25519_secret;
  std::array<std::uint8_t, 32> x25519_public{};
};

// SHAKE256 stretches the seed to 96 bytes: bytes 0 to 63 feed ML-KEM key generation as two 32-byte
// seeds, bytes 64 to 95 become the X25519 secret. Moving a boundary would give existing seeds
// another public key.
CryptoResult<ExpandedSeed> expand_seed(std::span<const std::uint8_t, 32> seed) {
  Secret<96> expanded;
  shake256(seed, expanded.span());
  auto pair = MlKem768::keygen_from_seed(expanded.span().first<32>(), expanded.span().subspan<32, 32>());
  // Key generation fails only on seeds of the wrong length, which these never are.
  if (!pair) return fail(CryptoError::key_derivation(detail_text::kHpkeExpand));
  ExpandedSeed out{std::move(*pair), Key32(expanded.span().subspan<64, 32>()), {}};
  out.x25519_public = x25519_base(out.x25519_secret.span());
  return out;
}

Key32 combine(std::span<const std::uint8_t, 32> ss_m, std::span<const std::uint8_t, 32> ss_x,
              std::span<const std::uint8_t, 32> ct_x, std::span<const std::uint8_t, 32> pk_x) {
  // The four inputs have a fixed length of 32 bytes, so they need no length prefixes: 4 * 32 + 6 =
  // 134 bytes are hashed. With ct_x and pk_x among them, the secret is bound to this share and
  // this recipient.
  auto digest = sha3_256({ss_m, ss_x, ct_x, pk_x, kCombinerLabel});
  Key32 out{std::span<const std::uint8_t, 32>(digest)};
  // The digest is the shared secret itself, so this buffer is cleared before it goes out of scope.
  wipe(digest.data(), digest.size());
  return out;
}

std::vector<std::uint8_t> labeled(std::string_view label, std::span<const std::uint8_t> tail) {
  // Sized exactly up front, since the copies below write through iterators and do not grow the
  // vector: "psk_id_hash" with an empty tail takes 7 + 10 + 11 = 28 bytes.
  std::vector<std::uint8_t> out(kHpkeVersion.size() + kSuiteId.size() + label.size() + tail.size());
  auto at = std::copy(kHpkeVersion.begin(), kHpkeVersion.end(), out.begin());
  at = std::copy(kSuiteId.begin(), kSuiteId.end(), at);
  at = std::copy(label.begin(), label.end(), at);
  std::copy(tail.begin(), tail.end(), at);
  return out;
}

Key32 labeled_extract(std::span<const std::uint8_t> salt, std::string_view label, std::span<const std::uint8_t> ikm) {
  auto input = labeled(label, ikm);
  Key32 prk = hkdf_extract(salt, input);
  // The framed input holds a copy of ikm, which would otherwise stay in freed memory.
  wipe(input);
  return prk;
}

CryptoResult<void> labeled_expand(std::span<std::uint8_t> out, std::span<const std::uint8_t> prk,
                                  std::string_view label, std::span<const std::uint8_t> info) {
  // The output length leads as two big-endian bytes, 00 20 for the key and 00 0c for the nonce, so
  // a different length changes the whole output.
  std::vector<std::uint8_t> full = {static_cast<std::uint8_t>(out.size() >> 8), static_cast<std::uint8_t>(out.size())};
  auto rest = labeled(label, info);
  full.insert(full.end(), rest.begin(), rest.end());
  return hkdf_expand(out, prk, full, detail_text::kHpkeExpand);
}

}  // namespace

std::vector<std::uint8_t> AgePqRecipient::to_bytes() const {
  std::vector<std::uint8_t> out(mlkem_encaps_key.begin(), mlkem_encaps_key.end());
  out.insert(out.end(), x25519.begin(), x25519.end());
  return out;
}

CryptoResult<AgePqRecipient> age_recipient_from_identity(std::span<const std::uint8_t, 32> seed) {
  auto keys = OLVA_TRY(expand_seed(seed));
  AgePqRecipient r;
  r.mlkem_encaps_key = keys.mlkem.encaps_key;
  r.x25519 = keys.x25519_public;
  return r;
}

CryptoResult<AgePqEncapsulation> mlkem768x25519_encapsulate(const AgePqRecipient& recipient,
                                                            std::span<const std::uint8_t, 64> eseed) {
  auto enc_m = MlKem768::encaps(recipient.mlkem_encaps_key, eseed.first<32>());
  if (!enc_m) return fail(CryptoError::malformed(detail_text::kNotPqRecipient));
  // The second half of eseed is the ephemeral secret. Its public key ct_x goes into enc, where the
  // recipient finds it.
  const auto ek_x = eseed.subspan<32, 32>();
  AgePqEncapsulation out;
  const auto ct_x = x25519_base(ek_x);
  // A low-order X25519 key agrees on zero with everyone: no real identity has one.
  auto ss_x = x25519(ek_x, recipient.x25519);
  if (!ss_x) return fail(CryptoError::malformed(detail_text::kNotPqRecipient));
  out.shared_secret = combine(enc_m->shared_secret.span(), ss_x->span(), ct_x, recipient.x25519);
  std::copy(enc_m->ciphertext.begin(), enc_m->ciphertext.end(), out.enc.begin());
  std::copy(ct_x.begin(), ct_x.end(), out.enc.begin() + kMlKem768CiphertextSize);
  return out;
}

CryptoResult<Key32> mlkem768x25519_decapsulate(std::span<const std::uint8_t, 32> seed,
                                               std::span<const std::uint8_t, kAgePqEncapsulationSize> enc) {
  auto keys = OLVA_TRY(expand_seed(seed));
  const auto ct_m = enc.first<kMlKem768CiphertextSize>();
  const auto ct_x = enc.subspan<kMlKem768CiphertextSize, 32>();
  auto ss_m = MlKem768::decaps(keys.mlkem.decaps_key.span(), ct_m);
  if (!ss_m) return fail(CryptoError::decrypt());
  // A low-order share would leave the X25519 half of the secret at zero, whoever wrote it: the
  // stanza is refused as malformed rather than opened on the ML-KEM half alone.
  auto ss_x = x25519(keys.x25519_secret.span(), ct_x);
  if (!ss_x) return fail(CryptoError::malformed(detail_text::kPqStanzaLowOrderShare));
  // The recipient's X25519 key is not part of enc, so it is recomputed from the seed. The result
  // agrees with the sender's only if the sender used this same key.
  return combine(ss_m->span(), ss_x->span(), ct_x, keys.x25519_public);
}

CryptoResult<HpkeKeys> hpke_key_schedule(std::span<const std::uint8_t, 32> shared_secret) {
  const Key32 psk_id_hash = labeled_extract({}, "psk_id_hash", {});
  const Key32 info_hash = labeled_extract({}, "info_hash", as_bytes(kAgePqInfo));
  std::vector<std::uint8_t> context;
  // One mode byte and two 32-byte hashes.
  context.reserve(65);
  context.push_back(0x00);  // base mode
  context.insert(context.end(), psk_id_hash.data(), psk_id_hash.data() + 32);
  context.insert(context.end(), info_hash.data(), info_hash.data() + 32);
  // The shared secret enters as the salt; the input key material is empty because base mode has no
  // pre-shared key.
  Key32 secret = labeled_extract(shared_secret, "secret", {});
  HpkeKeys out;
  // Key and nonce share one secret and one context, and differ by label and length.
  OLVA_TRY(labeled_expand(out.key.span(), secret.span(), "key", context));
  OLVA_TRY(labeled_expand(out.base_nonce, secret.span(), "base_nonce", context));
  return out;
}

}  // namespace olva::crypto
