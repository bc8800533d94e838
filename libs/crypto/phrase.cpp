/*
 * Converts between entropy, word indices and phrase text, and stretches a phrase into a master
 * key. Making and reading a phrase both treat the words as one bit string, 11 bits a word, with
 * the checksum after the entropy. The master key path runs from the mnemonic's canonical text
 * through the context and salt checks into Argon2id, so spacing typed by the user does not alter
 * the key.
 */
#include "crypto/phrase.h"

#include <argon2.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"
#include "crypto/bip39_words.h"
#include "crypto/encoding.h"
#include "crypto/primitives.h"

namespace olva::crypto {

namespace {

// Binary search, which relies on the list being sorted in byte order. lower_bound gives only the
// first entry not below the word, so the equality test is what rejects unknown words. Case
// matters: "Legal" is not found.
std::optional<std::uint16_t> word_index(std::string_view word) {
  auto it = std::lower_bound(kBip39English.begin(), kBip39English.end(), word);
  if (it == kBip39English.end() || *it != word) return std::nullopt;
  return static_cast<std::uint16_t>(it - kBip39English.begin());
}

}  // namespace

SecretBytes Mnemonic::phrase_text() const {
  // Words in the English list have at most 8 letters, so 9 bytes each leaves room for the spaces:
  // 12 words need at most 107 of 108.
  SecretBytes out(count_ * 9);
  for (std::size_t i = 0; i < count_; ++i) {
    if (i) out.bytes().push_back(' ');
    const auto w = kBip39English[words_[i]];
    out.bytes().insert(out.bytes().end(), w.begin(), w.end());
  }
  return out;
}

CryptoResult<Mnemonic> mnemonic_from_entropy(std::span<const std::uint8_t> entropy) {
  const std::size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0) return fail(CryptoError::bad_phrase());
  auto hash = sha256({entropy});
  const std::size_t checksum_bits = n * 8 / 32;
  Mnemonic m;
  // 16 bytes give 128 + 4 bits, or 12 words; 32 bytes give 256 + 8 bits, or 24 words. The accepted
  // lengths all divide evenly by 11.
  m.count_ = (n * 8 + checksum_bits) / 11;
  // Reads bit k of the entropy followed by its hash, highest bit of each byte first. For 16 bytes,
  // k = 128 is the top bit of hash[0].
  auto bit = [&](std::size_t k) -> unsigned {
    if (k < n * 8) return (entropy[k / 8] >> (7 - k % 8)) & 1;
    k -= n * 8;
    return (hash[k / 8] >> (7 - k % 8)) & 1;
  };
  for (std::size_t w = 0; w < m.count_; ++w) {
    unsigned v = 0;
    for (std::size_t b = 0; b < 11; ++b) v = (v << 1) | bit(w * 11 + b);
    m.words_[w] = static_cast<std::uint16_t>(v);
  }
  // The hash is derived from the secret entropy, so it is not left on the stack.
  wipe(hash.data(), hash.size());
  return m;
}

CryptoResult<Mnemonic> parse_recovery_phrase(std::string_view text) {
  Mnemonic m;
  for (auto word : base::split_unicode_space(text)) {
    // Tested before the write below, since words_ has only 24 places.
    if (m.count_ == 24) return fail(CryptoError::bad_phrase());
    auto index = word_index(word);
    if (!index) return fail(CryptoError::bad_phrase());
    m.words_[m.count_++] = *index;
  }
  // Leaves 12, 15, 18, 21 and 24 words; empty text stops here with a count of 0.
  if (m.count_ < 12 || m.count_ % 3 != 0) return fail(CryptoError::bad_phrase());
  // Rebuild the entropy and compare its checksum with the one the words carry.
  const std::size_t total_bits = m.count_ * 11;
  // One bit in 33 is checksum: 12 words carry 132 bits, so 4 checksum bits and 16 entropy bytes.
  const std::size_t checksum_bits = total_bits / 33;
  const std::size_t entropy_bytes = (total_bits - checksum_bits) / 8;
  // 24 words fill exactly 264 bits, or 33 bytes. The |= below depends on the buffer starting at
  // zero.
  Secret<33> bits;
  for (std::size_t w = 0; w < m.count_; ++w)
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t k = w * 11 + b;
      if ((m.words_[w] >> (10 - b)) & 1) bits[k / 8] |= static_cast<std::uint8_t>(0x80 >> (k % 8));
    }
  auto hash = sha256({std::span<const std::uint8_t>(bits.data(), entropy_bytes)});
  const unsigned want = hash[0] >> (8 - checksum_bits);
  // The checksum starts on a byte boundary right after the entropy, in the high bits of that byte.
  // With 12 words both values are the top 4 bits, shifted down by 4.
  const unsigned have = (bits[entropy_bytes] >> (8 - checksum_bits)) & ((1u << checksum_bits) - 1);
  wipe(hash.data(), hash.size());
  if (want != have) return fail(CryptoError::bad_phrase());
  return m;
}

CryptoResult<Mnemonic> new_recovery_phrase() {
  Key32 entropy;
  OLVA_TRY(random_bytes(entropy.span()));
  return mnemonic_from_entropy(entropy.span());
}

CryptoResult<Key32> argon2id_with_secret(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                         std::span<const std::uint8_t> secret, const StretchParams& params) {
  // Argon2 needs 8 KiB for each lane: with 2 lanes, 15 / 8 = 1 is refused and 16 / 8 = 2 passes.
  if (params.passes < 1 || params.memory_kib < 8 || params.lanes < 1 || params.lanes > 0xffffff ||
      params.memory_kib / 8 < params.lanes)
    return fail(CryptoError::key_derivation(detail_text::kArgon2Parameters));
  Key32 tag;
  // libargon2 takes mutable pointers; it reads these copies and they are wiped after.
  std::vector<std::uint8_t> pwd(password.begin(), password.end());
  std::vector<std::uint8_t> salt_copy(salt.begin(), salt.end());
  std::vector<std::uint8_t> secret_copy(secret.begin(), secret.end());
  // The context form of the call is used because libargon2's simpler hash functions take no secret
  // input.
  argon2_context ctx{};
  ctx.out = tag.data();
  ctx.outlen = 32;
  ctx.pwd = pwd.data();
  ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
  ctx.salt = salt_copy.data();
  ctx.saltlen = static_cast<std::uint32_t>(salt_copy.size());
  ctx.secret = secret_copy.empty() ? nullptr : secret_copy.data();
  ctx.secretlen = static_cast<std::uint32_t>(secret_copy.size());
  ctx.ad = nullptr;
  ctx.adlen = 0;
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  // One thread: the call runs to completion on the calling thread; the tag does not depend on it.
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  // Wiped before the result is looked at, so the failure path is covered too.
  wipe(pwd);
  wipe(secret_copy);
  if (rc != ARGON2_OK) {
    tag.clear();
    return fail(CryptoError::key_derivation(detail_text::kArgon2Failed));
  }
  return tag;
}

CryptoResult<Key32> master_key_from_phrase(CryptoContext context, std::span<const std::uint8_t> phrase,
                                           std::span<const std::uint8_t> salt, const StretchParams& params) {
  if (context != CryptoContext::MasterFromPhrase)
    return fail(CryptoError::key_derivation(detail_text::kNotPhraseContext));
  // Argon2 itself requires 8 salt bytes; checking here gives the caller a specific error text.
  if (salt.size() < 8) return fail(CryptoError::key_derivation(detail_text::kSaltTooShort));
  return argon2id_with_secret(phrase, salt, as_bytes(context_label(context)), params);
}

CryptoResult<Key32> master_key_from_mnemonic(const Mnemonic& mnemonic, std::span<const std::uint8_t> salt,
                                             const StretchParams& params) {
  SecretBytes text = mnemonic.phrase_text();
  return master_key_from_phrase(CryptoContext::MasterFromPhrase, text.span(), salt, params);
}

}  // namespace olva::crypto
