// ML-KEM key generation, encapsulation and decapsulation, one operation per iteration. Run alone,
// the cases take turns round after round and each one's median rate is reported (one after another
// they swung by 40% between runs on a shared machine). The "ops_per_s" counter is what
// scripts/bench.d/mlkem.sh sets beside @noble/post-quantum (it asks for the ordinary JSON run).

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "base/testing/alternating_bench.h"
#include "crypto/mlkem.h"

namespace {

using olva::crypto::MlKem1024;
using olva::crypto::MlKem768;

template <class Kem>
void keygen(benchmark::State& state) {
  std::array<std::uint8_t, 64> seed{};
  for (auto _ : state) {
    auto kp = Kem::keygen_from_seed(seed);
    benchmark::DoNotOptimize(kp);
    ++seed[0];
  }
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

template <class Kem>
void encaps(benchmark::State& state) {
  std::array<std::uint8_t, 64> seed{};
  std::array<std::uint8_t, 32> m{};
  auto kp = Kem::keygen_from_seed(seed).value();
  for (auto _ : state) {
    auto enc = Kem::encaps(kp.encaps_key, m);
    benchmark::DoNotOptimize(enc);
    ++m[0];
  }
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

template <class Kem>
void decaps(benchmark::State& state) {
  std::array<std::uint8_t, 64> seed{};
  std::array<std::uint8_t, 32> m{};
  auto kp = Kem::keygen_from_seed(seed).value();
  auto enc = Kem::encaps(kp.encaps_key, m).value();
  for (auto _ : state) {
    auto ss = Kem::decaps(kp.decaps_key.span(), enc.ciphertext);
    benchmark::DoNotOptimize(ss);
  }
  state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

BENCHMARK(keygen<MlKem768>)->Name("mlkem768/keygen");
BENCHMARK(encaps<MlKem768>)->Name("mlkem768/encaps");
BENCHMARK(decaps<MlKem768>)->Name("mlkem768/decaps");
BENCHMARK(keygen<MlKem1024>)->Name("mlkem1024/keygen");
BENCHMARK(encaps<MlKem1024>)->Name("mlkem1024/encaps");
BENCHMARK(decaps<MlKem1024>)->Name("mlkem1024/decaps");

}  // namespace

int main(int argc, char** argv) {
  std::vector<olva::base::testing::Contest> cases;
  for (const char* kem : {"mlkem768", "mlkem1024"})
    for (const char* op : {"keygen", "encaps", "decaps"}) {
      std::string name = std::string(kem) + "/" + op;
      cases.push_back({name, name, ""});
    }
  return olva::base::testing::run_alternating(argc, argv, cases);
}
