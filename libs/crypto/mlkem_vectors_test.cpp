// The published ML-KEM test suites, run against our FIPS 203 code: Wycheproof's four kinds of file
// (key generation from a seed, encapsulation, decapsulation of expanded keys, and the combined
// test), and CCTV's out-of-range keys, strcmp and unlucky-sampling cases and accumulated runs.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json/parse.h"
#include "base/text.h"
#include "crypto/keccak.h"
#include "crypto/mlkem.h"
#include "crypto/primitives.h"
#include "crypto/vector_files.h"

namespace olva::crypto {
namespace {

using testing::field;
using testing::from_hex;
using testing::gunzip_file;
using testing::Outcome;
using testing::parse_records;
using testing::read_text;
using testing::Record;
using testing::testdata;
namespace json = base::json;

template <class C>
std::string hex_of(const C& c) {
  return base::to_hex(ByteView(c.data(), c.size()));
}

std::string text(const json::Value& test, std::string_view name) {
  const auto* v = test.find(name);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Key generation from d || z: the keys must be the expected ones.
template <class Kem>
void check_keygen(const std::vector<std::uint8_t>& seed, const std::string& ek, const std::string& dk,
                  const std::string& where, Outcome& out, typename Kem::KeyPair* keep = nullptr) {
  auto kp = Kem::keygen_from_seed(seed);
  if (!kp) return out.fault(where, "key generation failed");
  if (hex_of(kp->encaps_key) != ek) out.fault(where, "encapsulation key differs");
  if (!dk.empty() && hex_of(kp->decaps_key.bytes) != dk) out.fault(where, "decapsulation key differs");
  if (keep) *keep = std::move(*kp);
}

// Decapsulation: the expected secret, or a refusal when none is expected.
template <class Kem>
void check_decaps(std::span<const std::uint8_t> dk, const std::string& c, const std::string& k,
                  const std::string& where, Outcome& out) {
  auto ss = Kem::decaps(dk, from_hex(c));
  if (k.empty()) {
    if (ss) out.fault(where, "decapsulation accepted what it must refuse");
  } else if (!ss) {
    out.fault(where, "decapsulation failed");
  } else if (hex_of(ss->bytes) != k) {
    out.fault(where, "decapsulated secret differs");
  }
}

// Encapsulation with a given m: the expected ciphertext and secret, or a refusal.
template <class Kem>
void check_encaps(const std::string& ek, const std::string& m, const std::string& c, const std::string& k,
                  const std::string& where, Outcome& out) {
  auto enc = Kem::encaps(from_hex(ek), from_hex(m));
  if (k.empty()) {
    if (enc) out.fault(where, "encapsulation accepted a key it must refuse");
    if (Kem::check_encaps_key(from_hex(ek))) out.fault(where, "the key check accepted a key it must refuse");
    return;
  }
  if (!enc) return out.fault(where, "encapsulation failed");
  if (hex_of(enc->ciphertext) != c) out.fault(where, "ciphertext differs");
  if (hex_of(enc->shared_secret.bytes) != k) out.fault(where, "encapsulated secret differs");
}

// One Wycheproof test of a parameter set, by the file's schema. Invalid tests carry no secret, so
// every operation that takes their inputs must refuse them.
template <class Kem>
void wycheproof_test(std::string_view schema, const json::Value& t, const std::string& where, Outcome& out) {
  const bool valid = text(t, "result") == "valid";
  const std::string k = valid ? text(t, "K") : std::string();
  if (valid && k.empty() && schema != "mlkem_keygen_seed_test_schema.json")
    return out.fault(where, "a valid test without its shared secret");
  if (schema == "mlkem_keygen_seed_test_schema.json") {
    check_keygen<Kem>(from_hex(text(t, "seed")), text(t, "ek"), text(t, "dk"), where, out);
  } else if (schema == "mlkem_encaps_test_schema.json") {
    check_encaps<Kem>(text(t, "ek"), text(t, "m"), text(t, "c"), k, where, out);
  } else if (schema == "mlkem_semi_expanded_decaps_test_schema.json") {
    check_decaps<Kem>(from_hex(text(t, "dk")), text(t, "c"), k, where, out);
  } else if (schema == "mlkem_test_schema.json") {
    // A seed of the wrong length is refused by key generation; otherwise the keys must match and
    // the ciphertext decapsulate (implicit rejection included) or, when invalid, be refused.
    const auto seed = from_hex(text(t, "seed"));
    if (seed.size() != Kem::kSeedSize) {
      if (Kem::keygen_from_seed(seed)) out.fault(where, "key generation accepted a seed of the wrong length");
      if (valid) out.fault(where, "a valid test with a seed of the wrong length");
      return;
    }
    typename Kem::KeyPair kp;
    check_keygen<Kem>(seed, text(t, "ek"), "", where, out, &kp);
    check_decaps<Kem>(kp.decaps_key.span(), text(t, "c"), k, where, out);
  } else {
    out.fault(where, "unknown schema " + std::string(schema));
  }
}

// One Wycheproof file (already parsed); the number of tests it declares must all be checked.
Outcome run_wycheproof(const json::Value& doc, const std::string& name) {
  Outcome out;
  const std::string schema = text(doc, "schema");
  const auto* groups = doc.find("testGroups");
  if (!groups || !groups->is_array()) {
    out.fault(name, "no test groups");
    return out;
  }
  for (const auto& group : groups->as_array()) {
    const std::string set = text(group, "parameterSet");
    const auto* tests = group.find("tests");
    if (!tests || !tests->is_array()) continue;
    for (const auto& t : tests->as_array()) {
      std::uint64_t id = 0;
      if (const auto* v = t.find("tcId")) (void)v->get_u64(id);
      const std::string where = name + " #" + std::to_string(id);
      if (set == "ML-KEM-768") {
        wycheproof_test<MlKem768>(schema, t, where, out);
      } else if (set == "ML-KEM-1024") {
        wycheproof_test<MlKem1024>(schema, t, where, out);
      } else {
        out.fault(where, "unknown parameter set " + set);
      }
      ++out.checked;
    }
  }
  std::uint64_t declared = 0;
  if (const auto* v = doc.find("numberOfTests")) (void)v->get_u64(declared);
  if (declared != out.checked) out.fault(name, "declares " + std::to_string(declared) + " tests");
  return out;
}

const std::vector<std::string> kWycheproofFiles = {
    "mlkem_768_keygen_seed_test",  "mlkem_1024_keygen_seed_test",  "mlkem_768_encaps_test",
    "mlkem_1024_encaps_test",      "mlkem_768_semi_expanded_decaps_test", "mlkem_1024_semi_expanded_decaps_test",
    "mlkem_768_test",              "mlkem_1024_test"};

json::Value wycheproof_file(const std::string& name) {
  auto doc = json::parse(gunzip_file(testdata("wycheproof/testvectors_v1/" + name + ".json.gz")));
  EXPECT_TRUE(doc) << name << ": " << doc.error().to_string();
  return doc ? std::move(*doc) : json::Value();
}

TEST(MlKemVectors, Wycheproof) {
  Outcome all;
  for (const auto& name : kWycheproofFiles) all.add(run_wycheproof(wycheproof_file(name), name));
  EXPECT_EQ(all.checked, 1138u);
  EXPECT_EQ(all.faults, std::vector<std::string>{});
}

// --- CCTV

// Keys whose coefficients reach the modulus: every line must be refused by encapsulation.
template <class Kem>
Outcome run_modulus(std::string_view lines, const std::string& name) {
  Outcome out;
  const std::string m(64, '0');
  std::size_t pos = 0;
  for (std::size_t no = 1; pos < lines.size(); ++no) {
    const std::size_t nl = std::min(lines.find('\n', pos), lines.size());
    const std::string ek(lines.substr(pos, nl - pos));
    pos = nl + 1;
    if (ek.empty()) continue;
    check_encaps<Kem>(ek, m, "", "", name + " line " + std::to_string(no), out);
    ++out.checked;
  }
  return out;
}

// Records with any of d and z (key generation), m (encapsulation) and dk, c and K (decapsulation).
template <class Kem>
Outcome run_known_answers(const std::vector<Record>& records, const std::string& name) {
  Outcome out;
  auto get = [](const Record& r, std::string_view n) {
    const auto* v = field(r, n);
    return v ? *v : std::string();
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    const std::string where = name + " record " + std::to_string(i + 1);
    if (field(r, "d")) {
      auto seed = from_hex(get(r, "d"));
      const auto z = from_hex(get(r, "z"));
      seed.insert(seed.end(), z.begin(), z.end());
      check_keygen<Kem>(seed, get(r, "ek"), get(r, "dk"), where, out);
    }
    if (field(r, "m")) check_encaps<Kem>(get(r, "ek"), get(r, "m"), get(r, "c"), get(r, "K"), where, out);
    check_decaps<Kem>(from_hex(get(r, "dk")), get(r, "c"), get(r, "K"), where, out);
    ++out.checked;
  }
  return out;
}

template <class Kem>
Outcome run_cctv_files() {
  Outcome all;
  const std::string file = std::string(Kem::kName) + ".txt";
  all.add(run_modulus<Kem>(gunzip_file(testdata("cctv/ML-KEM/modulus/" + file + ".gz")), "modulus/" + file));
  for (const char* kind : {"strcmp", "unluckysample"}) {
    const std::string rel = std::string("cctv/ML-KEM/") + kind + "/" + file;
    all.add(run_known_answers<Kem>(parse_records(read_text(testdata(rel))), rel));
  }
  return all;
}

TEST(MlKemVectors, CctvKnownAnswersAndOutOfRangeKeys) {
  Outcome all;
  all.add(run_cctv_files<MlKem768>());
  all.add(run_cctv_files<MlKem1024>());
  EXPECT_EQ(all.checked, 780u + 1040u + 2 * 2);
  EXPECT_EQ(all.faults, std::vector<std::string>{});
}

// The accumulated runs: the inputs of each test (d, z, m and a random ciphertext) drawn from one
// SHAKE-128 stream of an empty input, and every output written into a second SHAKE-128, whose
// first 32 bytes are compared.
template <class Kem>
std::string accumulated_hash(std::size_t tests) {
  keccak::Sponge rng(keccak::kShake128Rate, 0x1f);
  keccak::Sponge acc(keccak::kShake128Rate, 0x1f);
  std::array<std::uint8_t, 64> seed{};
  std::array<std::uint8_t, 32> m{};
  std::array<std::uint8_t, Kem::kCiphertextSize> junk{};
  for (std::size_t i = 0; i < tests; ++i) {
    rng.squeeze(seed.data(), seed.size());
    rng.squeeze(m.data(), m.size());
    rng.squeeze(junk.data(), junk.size());
    auto kp = Kem::keygen_from_seed(seed);
    if (!kp) return "test " + std::to_string(i) + ": key generation failed";
    auto enc = Kem::encaps(kp->encaps_key, m);
    if (!enc) return "test " + std::to_string(i) + ": encapsulation failed";
    auto back = Kem::decaps(kp->decaps_key.span(), enc->ciphertext);
    auto rejected = Kem::decaps(kp->decaps_key.span(), junk);
    if (!back || !rejected || back->bytes != enc->shared_secret.bytes) return "test " + std::to_string(i) + " disagrees";
    acc.absorb(kp->encaps_key);
    acc.absorb(kp->decaps_key.span());
    acc.absorb(enc->ciphertext);
    acc.absorb(enc->shared_secret.span());
    acc.absorb(rejected->span());
  }
  std::array<std::uint8_t, 32> digest{};
  acc.squeeze(digest.data(), digest.size());
  return hex_of(digest);
}

struct AccumulatedRun {
  std::size_t tests;
  const char* mlkem768;
  const char* mlkem1024;
};
// The hashes the CCTV notes print are those of the draft standard (its key generation hashes d
// alone); these are the final standard's, the same as @noble/post-quantum computes.
constexpr AccumulatedRun kTenThousand = {10000, "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1",
                                         "e3bf82b013307b2e9d47dde791ff6dfc82e694e6382404abdb948b908b75bad5"};
// Minutes of work: run by scripts/bench.d/mlkem-accumulated.sh, not by the test suite.
constexpr AccumulatedRun kMillion = {1000000, "3b108396a277f2952ff3243a985c9709bcb95788c39b7b36a2c4e19d1a41e51e",
                                     "6377c4f0ecfdb32e63f7b58227960828784fe0b3e0e5e5e9f77be300f003512a"};

TEST(MlKemVectors, Accumulated) {
  const char* which = std::getenv("OLVA_MLKEM_ACCUMULATED");
  const AccumulatedRun& run = which && std::string_view(which) == "million" ? kMillion : kTenThousand;
  EXPECT_EQ(accumulated_hash<MlKem768>(run.tests), run.mlkem768) << run.tests << " tests";
  EXPECT_EQ(accumulated_hash<MlKem1024>(run.tests), run.mlkem1024) << run.tests << " tests";
}

// A changed character of an expected value.
std::string altered(std::string hex) {
  if (hex.empty()) return "00";
  hex[0] = hex[0] == '0' ? '1' : '0';
  return hex;
}

json::Value* wycheproof_test_by_id(json::Value& doc, std::uint64_t id) {
  for (auto& group : doc.find("testGroups")->as_array())
    for (auto& t : group.find("tests")->as_array())
      if (std::uint64_t n = 0; t.find("tcId")->get_u64(n) && n == id) return &t;
  return nullptr;
}

// The faults of a run over data with one changed value: at least one, all at the changed vector.
void expect_noticed(const Outcome& out, const std::string& at) {
  EXPECT_FALSE(out.faults.empty()) << at << ": the change went unnoticed";
  for (const auto& f : out.faults) EXPECT_TRUE(f.starts_with(at + ": ")) << f;
}

// Each checker notices one changed expected value: the data that passes above fails, at the
// changed vector only, once one value in it is altered.
TEST(MlKemVectors, AChangedExpectationIsNoticed) {
  struct Case {
    const char* file;
    std::uint64_t id;
    const char* member;
    const char* value;  // nullptr: alter one character of the present value
  };
  for (const Case& c : {Case{"mlkem_768_encaps_test", 14, "K", nullptr}, Case{"mlkem_1024_encaps_test", 18, "c", nullptr},
                        Case{"mlkem_768_encaps_test", 2, "result", "valid"}, Case{"mlkem_768_test", 2, "result", "invalid"},
                        Case{"mlkem_1024_test", 2, "ek", nullptr}, Case{"mlkem_768_keygen_seed_test", 1, "dk", nullptr},
                        Case{"mlkem_1024_semi_expanded_decaps_test", 1, "K", nullptr}}) {
    auto doc = wycheproof_file(c.file);
    json::Value* t = wycheproof_test_by_id(doc, c.id);
    ASSERT_NE(t, nullptr) << c.file << " #" << c.id;
    std::string& v = t->find(c.member)->as_string();
    v = c.value ? c.value : altered(v);
    expect_noticed(run_wycheproof(doc, c.file), std::string(c.file) + " #" + std::to_string(c.id));
  }

  // CCTV: the secret of the strcmp case, the key of an unlucky one, and an out-of-range key
  // replaced by a valid one.
  auto strcmp_case = parse_records(read_text(testdata("cctv/ML-KEM/strcmp/ML-KEM-768.txt")));
  auto unlucky = parse_records(read_text(testdata("cctv/ML-KEM/unluckysample/ML-KEM-1024.txt")));
  const std::string valid_key = *field(unlucky[0], "ek");
  for (auto& [k, v] : strcmp_case[0])
    if (k == "K") v = altered(v);
  for (auto& [k, v] : unlucky[0])
    if (k == "ek") v = altered(v);
  expect_noticed(run_known_answers<MlKem768>(strcmp_case, "strcmp"), "strcmp record 1");
  expect_noticed(run_known_answers<MlKem1024>(unlucky, "unlucky"), "unlucky record 1");
  const std::string modulus = gunzip_file(testdata("cctv/ML-KEM/modulus/ML-KEM-1024.txt.gz"));
  const std::size_t second = modulus.find('\n') + 1;
  const std::string changed = modulus.substr(0, second) + valid_key + modulus.substr(modulus.find('\n', second));
  expect_noticed(run_modulus<MlKem1024>(changed, "modulus"), "modulus line 2");
}

}  // namespace
}  // namespace olva::crypto
