#pragma once
// The SHA-3 functions ML-KEM uses (G = SHA3-512, H = SHA3-256, J and PRF = SHAKE256, XOF = SHAKE128),
// through OpenSSL's EVP interface. Internal to the ML-KEM code.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

struct evp_md_ctx_st;

namespace olva::crypto::mlkem_detail {

using Bytes = std::span<const std::uint8_t>;

/// One hashing context per digest for the length of one ML-KEM operation. A provider failure is
/// remembered (the output is then zeros) so the operation checks once, at its end.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void sha3_256(std::initializer_list<Bytes> parts, std::uint8_t out[32]);
  void sha3_512(std::initializer_list<Bytes> parts, std::uint8_t out[64]);
  void shake256(std::initializer_list<Bytes> parts, std::uint8_t* out, std::size_t out_len);
  void shake128(std::initializer_list<Bytes> parts, std::uint8_t* out, std::size_t out_len);

  /// True when any call so far has failed.
  bool failed() const { return failed_; }

 private:
  enum Digest { kSha3_256, kSha3_512, kShake128, kShake256, kDigests };
  void run(Digest which, std::initializer_list<Bytes> parts, std::uint8_t* out, std::size_t out_len);

  evp_md_ctx_st* ctx_[kDigests] = {};
  bool failed_ = false;
};

}  // namespace olva::crypto::mlkem_detail
