/*
 * Wraps OpenSSL (digests, HMAC, HKDF, scrypt, big numbers) and libsodium (X25519, Ed25519, the
 * AEADs) behind functions over byte spans. No key is kept between calls; the libsodium curve,
 * signature and AEAD functions first trigger that library's one-time setup. The HKDF functions
 * share one runner that picks its parameters by mode, and the two Edwards point functions share
 * one decoder. Failure reaches the caller as an error, false or nullopt, or aborts the process
 * where the return type has no room for it.
 */
#include "crypto/primitives.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace olva::crypto {

namespace {

// libsodium must be initialised once before its first use; every primitive here goes through this.
void sodium_ready() {
  // A function-local static runs its initialiser once even when threads race here. sodium_init
  // gives 1 when the library is already set up, so 1 counts as success along with 0.
  static const bool ready = [] { return sodium_init() >= 0; }();
  (void)ready;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes the parts back to back with no separators, so ("ab", "c") and ("a", "bc") give the same
// digest; callers that need boundaries must encode them. md must have a 32-byte output, because
// the final call writes into out before len is compared.
std::array<std::uint8_t, 32> digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
  std::array<std::uint8_t, 32> out{};
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1;
  // Once ok is false the && skips the remaining updates, so a null ctx is not passed on.
  for (const auto& part : parts) ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == 32;
  // A failing digest means the library itself is broken; carrying on would give wrong keys.
  if (!ok) std::abort();
  return out;
}

struct KdfFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Runs HKDF-SHA256 in one of three modes and returns false on any failure, leaving the caller to
// wipe out. Extract-only needs a 32-byte out; the expanding modes can give at most 255 * 32 = 8160
// bytes. In expand-only mode, key is the pseudorandom key from an earlier extract.
bool hkdf_run(int mode, std::span<std::uint8_t> out, ByteView key, ByteView salt, ByteView info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf));
  // The context holds its own reference to the algorithm, so this one can be dropped before ctx is
  // checked.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  // RFC 5869: an absent salt is a string of HashLen zeros.
  static const std::uint8_t zero_salt[32] = {};
  if (salt.empty()) salt = ByteView(zero_salt, 32);
  char digest_name[] = "SHA256";
  // Six entries fit the fullest case: mode, digest, key, salt, info and the end marker. A new
  // parameter needs a larger array.
  OSSL_PARAM params[6];
  int n = 0;
  // The entries hold pointers, not copies, so mode, digest_name and the caller's spans must
  // outlive the derive call. The const_casts below only satisfy the parameter type.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                                  key.size());
  // Salt belongs to the extract step and info to the expand step, so each is left out when its
  // step does not run.
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY)
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY && !info.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()),
                                                    info.size());
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// Field arithmetic mod p = 2^255 - 19 for decoding Edwards points (public values only, so the
// variable-time BIGNUM routines are fine here).
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

// Decodes the y coordinate of an Edwards point and checks that an x exists for it.
std::optional<Bn> edwards_y(std::span<const std::uint8_t, 32> encoded) {
  std::array<std::uint8_t, 32> y_bytes{};
  for (int i = 0; i < 32; ++i) y_bytes[i] = encoded[i];
  // The encoding is little-endian with y in the low 255 bits; the top bit of the last byte carries
  // the sign of x and must be cleared before y is read.
  const bool sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x2 = bn(), e = bn();
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e) return std::nullopt;
  BN_one(p.get());
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_lebin2bn(y_bytes.data(), 32, y.get());
  // Refuses the 19 values from p to 2^255 - 1, which would otherwise be second encodings of y = 0
  // to 18.
  if (BN_cmp(y.get(), p.get()) >= 0) return std::nullopt;
  // d = -121665 / 121666
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return std::nullopt;
  BN_set_word(d.get(), 121665);
  // Negation mod p: p - 121665 stands for -121665, which keeps d non-negative.
  BN_sub(d.get(), p.get(), d.get());
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // x^2 = (y^2 - 1) / (d y^2 + 1)
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), BN_value_one(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  // d y^2 + 1 is never 0 mod p, because -1/d is not a square, so a real point is not lost here.
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return std::nullopt;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // Happens for y = 1 and y = p - 1. It must come before the square test, where 0 to any power
  // stays 0 and would be refused. With y = 1, a last byte of 0x00 is accepted and 0x80 is refused.
  if (BN_is_zero(x2.get())) {
    if (sign) return std::nullopt;  // x = 0 has no negative
    return y;
  }
  // Euler's criterion: x^2 must be a square.
  BN_copy(e.get(), p.get());
  // e = (p - 1) / 2 = 2^254 - 10. Raising a non-zero x^2 to it gives 1 for a square and p - 1 for
  // a non-square.
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  if (!BN_is_one(t.get())) return std::nullopt;
  return y;
}

}  // namespace

void wipe(void* p, std::size_t n) {
  if (p && n) sodium_memzero(p, n);
}

// Lengths are treated as public, so a mismatch returns at once; only the contents are compared in
// constant time. Two empty inputs are equal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  sodium_ready();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// getrandom may return fewer bytes than asked, so the loop continues from done: if 300 are wanted
// and 256 arrive, the next call asks for 44. An empty span succeeds without a system call.
CryptoResult<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      // Clears the bytes already filled too, so a failed call leaves no partly random buffer that
      // could pass for a key.
      wipe(out);
      return fail(CryptoError::random_source());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::array<std::uint8_t, 32> sha256(std::initializer_list<ByteView> parts) { return digest(EVP_sha256(), parts); }
std::array<std::uint8_t, 32> sha3_256(std::initializer_list<ByteView> parts) {
  return digest(EVP_sha3_256(), parts);
}

// SHAKE has no fixed output size: a shorter out is a prefix of a longer one for the same input.
// Callers must not expect different lengths to give unrelated bytes.
void shake256(ByteView in, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), in.data(), in.size()) != 1 ||
      EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) != 1)
    std::abort();
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  std::array<std::uint8_t, 32> out{};
  unsigned len = 0;
  // An empty span may carry a null pointer, so this gives HMAC a valid address to go with length
  // 0.
  static const std::uint8_t empty = 0;
  if (!HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &empty : data.data(), data.size(), out.data(), &len) ||
      len != 32)
    std::abort();
  return out;
}

CryptoResult<void> hkdf_sha256(std::span<std::uint8_t> out, ByteView ikm, ByteView salt, ByteView info,
                               std::string_view failure_detail) {
  if (!hkdf_run(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, out, ikm, salt, info)) {
    // The derivation may have written part of out before failing.
    wipe(out);
    return fail(CryptoError::key_derivation(failure_detail));
  }
  return {};
}

CryptoResult<Key32> hkdf_sha256_32(ByteView ikm, ByteView salt, ByteView info, std::string_view failure_detail) {
  Key32 out;
  OLVA_TRY(hkdf_sha256(out.span(), ikm, salt, info, failure_detail));
  return out;
}

// Takes salt first, while hkdf_run takes the key material first, so the two swap places in the
// call.
Key32 hkdf_extract(ByteView salt, ByteView ikm) {
  Key32 prk;
  if (!hkdf_run(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, prk.span(), ikm, salt, {})) std::abort();
  return prk;
}

CryptoResult<void> hkdf_expand(std::span<std::uint8_t> out, ByteView prk, ByteView info,
                               std::string_view failure_detail) {
  if (!hkdf_run(EVP_KDF_HKDF_MODE_EXPAND_ONLY, out, prk, {}, info)) {
    wipe(out);
    return fail(CryptoError::key_derivation(failure_detail));
  }
  return {};
}

// Clears the low three bits, making the scalar a multiple of 8, then clears bit 255 and sets bit
// 254. For example s[0] = 0xff becomes 0xf8, and s[31] = 0xff becomes 0x7f while 0x00 becomes
// 0x40.
void clamp_x25519(std::span<std::uint8_t, 32> s) {
  s[0] &= 248;
  s[31] &= 127;
  s[31] |= 64;
}

std::array<std::uint8_t, 32> x25519_base(std::span<const std::uint8_t, 32> scalar) {
  sodium_ready();
  std::array<std::uint8_t, 32> out{};
  crypto_scalarmult_base(out.data(), scalar.data());
  return out;
}

std::optional<Key32> x25519(std::span<const std::uint8_t, 32> scalar, std::span<const std::uint8_t, 32> point) {
  sodium_ready();
  Key32 out;
  // libsodium refuses (returns -1 for) an all-zero result, which is what a low-order point gives.
  if (crypto_scalarmult(out.data(), scalar.data(), point.data()) != 0) return std::nullopt;
  return out;
}

// The stored secret is the 32-byte seed. libsodium's 64-byte form is only needed to obtain the
// public key, and its Secret wrapper zeroes it on return.
Ed25519KeyPair ed25519_from_secret(std::span<const std::uint8_t, 32> secret) {
  sodium_ready();
  Ed25519KeyPair kp;
  kp.secret = Key32(secret);
  Secret<64> expanded;
  crypto_sign_seed_keypair(kp.public_key.data(), expanded.data(), secret.data());
  return kp;
}

// Rebuilds libsodium's 64-byte secret key as seed then public key. The public half is taken from
// key and not recomputed, so both halves must belong to the same pair.
std::array<std::uint8_t, 64> ed25519_sign(const Ed25519KeyPair& key, ByteView message) {
  sodium_ready();
  Secret<64> sk;
  for (int i = 0; i < 32; ++i) sk[i] = key.secret[i];
  for (int i = 0; i < 32; ++i) sk[32 + i] = key.public_key[i];
  std::array<std::uint8_t, 64> sig{};
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data()) != 0) {
    std::fputs("signature operation failed\n", stderr);
    std::abort();
  }
  return sig;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message,
                    std::span<const std::uint8_t, 64> signature) {
  sodium_ready();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

bool ed25519_point_decodes(std::span<const std::uint8_t, 32> public_key) {
  return edwards_y(public_key).has_value();
}

// The map uses y alone, so a point and its negative give the same u. The Ed25519 base point, y =
// 4/5, gives (9/5) / (1/5) = 9, the X25519 base point.
std::optional<std::array<std::uint8_t, 32>> ed25519_to_x25519_public(std::span<const std::uint8_t, 32> public_key) {
  auto y = edwards_y(public_key);
  if (!y) return std::nullopt;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = bn(), num = bn(), den = bn();
  if (!ctx || !p || !num || !den) return std::nullopt;
  BN_one(p.get());
  BN_lshift(p.get(), p.get(), 255);
  BN_sub_word(p.get(), 19);
  // u = (1 + y) / (1 - y); the neutral point (y = 1) maps to u = 0, as inverting zero gives zero.
  BN_mod_add(num.get(), BN_value_one(), y->get(), p.get(), ctx.get());
  BN_mod_sub(den.get(), BN_value_one(), y->get(), p.get(), ctx.get());
  std::array<std::uint8_t, 32> out{};
  if (BN_is_zero(den.get())) return out;
  if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get())) return std::nullopt;
  BN_mod_mul(num.get(), num.get(), den.get(), p.get(), ctx.get());
  // Pads with zeros to a full 32 little-endian bytes, so u = 9 becomes 9 followed by 31 zeros.
  if (BN_bn2lebinpad(num.get(), out.data(), 32) != 32) return std::nullopt;
  return out;
}

// A nonce must not repeat under the same key. A 5-byte plaintext gives 21 bytes, and an empty one
// gives just the tag.
Bytes xchacha20poly1305_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                             ByteView aad, ByteView plaintext) {
  sodium_ready();
  Bytes out(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plaintext.data(), plaintext.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
  out.resize(len);
  return out;
}

bool xchacha20poly1305_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                            ByteView aad, ByteView ciphertext, SecretBytes& out) {
  sodium_ready();
  // Wipes whatever out held before, so ciphertext and aad must not point into it.
  out.clear();
  // Guards the subtraction below, which would wrap to a huge size for input shorter than a tag.
  // Exactly 16 bytes is allowed and opens to an empty plaintext.
  if (ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return false;
  out.bytes().resize(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.bytes().data(), &len, nullptr, ciphertext.data(),
                                                 ciphertext.size(), aad.data(), aad.size(), nonce.data(),
                                                 key.data()) != 0) {
    out.clear();
    return false;
  }
  return true;
}

void chacha20poly1305_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           ByteView aad, ByteView plaintext, Bytes& out) {
  sodium_ready();
  // Existing content stays in front: with 10 bytes in out and a 5-byte plaintext, out grows to 31
  // and the sealed form starts at 10. The resize may move the buffer, so plaintext and aad must
  // not view out.
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + at, &len, plaintext.data(), plaintext.size(),
                                            aad.data(), aad.size(), nullptr, nonce.data(), key.data());
  out.resize(at + len);
}

bool chacha20poly1305_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                           ByteView aad, ByteView ciphertext, SecretBytes& out) {
  sodium_ready();
  out.clear();
  // Same order as the XChaCha20 version: wipe out, then check the length before subtracting the
  // tag size.
  if (ciphertext.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) return false;
  out.bytes().resize(ciphertext.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.bytes().data(), &len, nullptr, ciphertext.data(),
                                                ciphertext.size(), aad.data(), aad.size(), nonce.data(),
                                                key.data()) != 0) {
    // Leaves out empty after a failed tag, so a caller cannot pick up unauthenticated bytes.
    out.clear();
    return false;
  }
  return true;
}

// The memory limit has to follow the cost: log_n = 15, r = 8, p = 1 needs 128 * 8 * (32768 + 1 +
// 2) = 33557504 bytes, just above the 33554432 default, and the extra 1 MiB raises the limit to
// 34606080.
CryptoResult<void> scrypt(std::span<std::uint8_t> out, ByteView password, ByteView salt, unsigned log_n, unsigned r,
                          unsigned p) {
  // N must be a power of two above 1, which rules out 0, and the upper bound keeps the shift
  // within 64 bits.
  if (log_n == 0 || log_n > 62) return fail(CryptoError::key_derivation(detail_text::kScryptFailed));
  const std::uint64_t n = std::uint64_t{1} << log_n;
  // scrypt needs 128 * r * (N + p) bytes; leave headroom over OpenSSL's 32 MiB default.
  const std::uint64_t maxmem = 128ull * r * (n + p + 2) + (1u << 20);
  static const char empty = 0;
  if (EVP_PBE_scrypt(password.empty() ? &empty : reinterpret_cast<const char*>(password.data()), password.size(),
                     salt.data(), salt.size(), n, r, p, maxmem, out.data(), out.size()) != 1) {
    wipe(out);
    return fail(CryptoError::key_derivation(detail_text::kScryptFailed));
  }
  return {};
}

}  // namespace olva::crypto
