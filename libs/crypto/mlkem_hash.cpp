/*
 * Each hash call goes through run, which restarts this Hasher's context for the chosen digest,
 * absorbs the parts in order and writes the output. Only the failure flag carries over between
 * calls, and since contexts are reused, one Hasher must not serve two threads at once.
 */
#include "crypto/mlkem_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace olva::crypto::mlkem_detail {

namespace {

// Fetched once: an implicit fetch on every init costs more than the hashing of a short input.
const EVP_MD* digest(int which) {
  // Indexed by Hasher::Digest, so the order must match that enum. A failed fetch stays null for
  // the life of the process, and run then fails each call for that digest.
  static EVP_MD* const mds[] = {
      EVP_MD_fetch(nullptr, "SHA3-256", nullptr),
      EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
      EVP_MD_fetch(nullptr, "SHAKE128", nullptr),
      EVP_MD_fetch(nullptr, "SHAKE256", nullptr),
  };
  return mds[which];
}

}  // namespace

// A plain memset of a dying buffer could be optimised away.
void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

Hasher::Hasher() = default;

Hasher::~Hasher() {
  // Freeing clears the sponge state, which may hold secret input.
  for (auto* c : ctx_) EVP_MD_CTX_free(c);
}

void Hasher::run(Digest which, std::initializer_list<Bytes> parts, std::uint8_t* out,
                 std::size_t out_len) {
  const EVP_MD* md = digest(which);
  // A reference, so the context created on first use is kept in ctx_.
  EVP_MD_CTX*& ctx = ctx_[which];
  if (!ctx) ctx = EVP_MD_CTX_new();
  bool ok = md && ctx && EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
  // Parts are joined without separators: {ab, c} hashes like {a, bc}.
  for (Bytes part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  if (which == kShake128 || which == kShake256) {
    ok = ok && EVP_DigestFinalXOF(ctx, out, out_len) == 1;
  } else {
    // Writes the digest's fixed 32 or 64 bytes whatever out_len says.
    ok = ok && EVP_DigestFinal_ex(ctx, out, nullptr) == 1;
  }
  if (!ok) {
    std::memset(out, 0, out_len);
    failed_ = true;
  }
}

void Hasher::sha3_256(std::initializer_list<Bytes> parts, std::uint8_t out[32]) {
  run(kSha3_256, parts, out, 32);
}
void Hasher::sha3_512(std::initializer_list<Bytes> parts, std::uint8_t out[64]) {
  run(kSha3_512, parts, out, 64);
}
void Hasher::shake256(std::initializer_list<Bytes> parts, std::uint8_t* out, std::size_t out_len) {
  run(kShake256, parts, out, out_len);
}
void Hasher::shake128(std::initializer_list<Bytes> parts, std::uint8_t* out, std::size_t out_len) {
  run(kShake128, parts, out, out_len);
}

}  // namespace olva::crypto::mlkem_detail
