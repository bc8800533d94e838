// ML-KEM on arbitrary bytes: decapsulation of any ciphertext under fixed keys, and any bytes as a
// decapsulation key, an encapsulation key or a seed. None may crash; a right-length ciphertext must
// always decapsulate (implicit rejection is never an error), and an accepted encapsulation key must
// round-trip. Seed inputs in mlkem_fuzz_corpus/: a valid ciphertext, key pair and seed per set,
// each after its first byte (which picks the set and the operation).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/mlkem.h"

namespace {

using olva::crypto::MlKem1024;
using olva::crypto::MlKem768;

template <class Kem>
const typename Kem::KeyPair& fixed_pair() {
  static const typename Kem::KeyPair kp = [] {
    std::uint8_t seed[64] = {1, 2, 3};
    return Kem::keygen_from_seed(seed).value();
  }();
  return kp;
}

template <class Kem>
void run(unsigned mode, std::span<const std::uint8_t> in) {
  const auto& kp = fixed_pair<Kem>();
  switch (mode % 4) {
    case 0: {
      auto ss = Kem::decaps(kp.decaps_key.span(), in);
      if (in.size() == Kem::kCiphertextSize && !ss) std::abort();
      if (in.size() != Kem::kCiphertextSize && ss) std::abort();
      break;
    }
    case 1: {
      typename Kem::Ciphertext ct{};
      auto ss = Kem::decaps(in, ct);
      if (ss && !Kem::check_decaps_key(in)) std::abort();
      break;
    }
    case 2: {
      static const std::uint8_t m[32] = {9};
      auto enc = Kem::encaps(in, m);
      if (enc.has_value() != Kem::check_encaps_key(in).has_value()) std::abort();
      break;
    }
    default: {
      auto pair = Kem::keygen_from_seed(in);
      if (pair.has_value() != (in.size() == Kem::kSeedSize)) std::abort();
      if (pair) {
        auto enc = Kem::encaps(pair->encaps_key, std::span(in).first(32)).value();
        auto ss = Kem::decaps(pair->decaps_key.span(), enc.ciphertext).value();
        if (ss.bytes != enc.shared_secret.bytes) std::abort();
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the parameter set and the operation; the rest is the input.
  const unsigned mode = data[0];
  const std::span<const std::uint8_t> in(data + 1, size - 1);
  if (mode & 0x80) {
    run<MlKem1024>(mode, in);
  } else {
    run<MlKem768>(mode, in);
  }
  return 0;
}
