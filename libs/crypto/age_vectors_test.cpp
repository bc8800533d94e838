// The CCTV age test vectors, run against our age reader: every file with its identities or
// passphrases, armored or not, must end in the category the vector names, and a file that opens
// must give the plaintext of the vector's hash.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "crypto/age_file.h"
#include "crypto/age_keys.h"
#include "crypto/primitives.h"
#include "crypto/vector_files.h"

namespace olva::crypto {
namespace {

using testing::inflate_bytes;
using testing::Outcome;
using testing::read_text;
using testing::testdata;

/// One vector: its header fields and the file that follows them.
struct AgeVector {
  std::string name;
  std::string expect;
  std::string payload;  // hex SHA-256 of the plaintext
  std::vector<std::string> identities;
  std::vector<std::string> passphrases;
  bool armored = false;
  std::string file;
};

AgeVector parse_vector(const std::string& name, const std::string& text) {
  AgeVector v;
  v.name = name;
  std::size_t pos = 0;
  bool compressed = false;
  while (pos < text.size()) {
    const std::size_t nl = std::min(text.find('\n', pos), text.size());
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) break;
    const std::size_t colon = line.find(": ");
    const std::string key = line.substr(0, colon);
    const std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 2);
    if (key == "expect") v.expect = value;
    if (key == "payload") v.payload = value;
    if (key == "identity") v.identities.push_back(value);
    if (key == "passphrase") v.passphrases.push_back(value);
    if (key == "armored") v.armored = value == "yes";
    if (key == "compressed") compressed = value == "zlib";
  }
  v.file = pos < text.size() ? text.substr(pos) : std::string();
  if (compressed) {
    auto inflated = inflate_bytes(v.file);
    v.file = inflated ? std::string(inflated->begin(), inflated->end()) : std::string("(damaged zlib stream)");
  }
  return v;
}

std::vector<AgeVector> load_vectors() {
  std::vector<AgeVector> out;
  for (const auto& entry : std::filesystem::directory_iterator(testdata("cctv/age/testdata")))
    out.push_back(parse_vector(entry.path().filename().string(), read_text(entry.path())));
  std::sort(out.begin(), out.end(), [](const AgeVector& a, const AgeVector& b) { return a.name < b.name; });
  return out;
}

// Where our reader's category differs from the suite's on purpose. Our reader's failures are one
// CryptoError: Malformed is the suite's header failure (and Malformed "not an armored age file" its
// armor failure); Decrypt stands for each of no match, HMAC failure and payload failure, which the
// reader does not tell apart, so those three are checked as Decrypt with a header that parses.
const std::map<std::string, std::string> kOurCategory = {
    // A file that ends within the 16-byte payload nonce is cut short, and a cut file is Decrypt.
    {"stream_no_nonce", "payload failure"},
    {"stream_short_nonce", "payload failure"},
    // Armor with no line between its markers is not armor.
    {"armor_empty", "armor failure"},
};

const std::vector<std::string> kDecryptCategories = {"no match", "HMAC failure", "payload failure"};

// What a vector asks of the reader, in our reader's categories.
std::string expected_category(const AgeVector& v) {
  const auto ours = kOurCategory.find(v.name);
  return ours == kOurCategory.end() ? v.expect : ours->second;
}

std::string category_of(const CryptoError& e) {
  if (e.kind == CryptoErrorKind::Malformed)
    return e.detail == detail_text::kNotArmoredAgeFile ? "armor failure" : "header failure";
  if (e.kind == CryptoErrorKind::Decrypt) return "decrypt";
  return "another error: " + crypto_error_message(e);
}

// The identities and passphrases of a vector; false when an identity text does not parse.
bool identities_of(const AgeVector& v, std::vector<Key32>& seeds, std::vector<AgeIdentity>& all) {
  for (const auto& text : v.identities) {
    if (text.starts_with("AGE-SECRET-KEY-PQ-1")) {
      auto seed = parse_age_identity(text);
      if (!seed) return false;
      all.emplace_back(AgePqIdentity{*seed});
      seeds.push_back(*seed);
    } else {
      auto id = parse_age_x25519_identity(text);
      if (!id) return false;
      all.emplace_back(std::move(*id));
    }
  }
  for (const auto& p : v.passphrases) all.emplace_back(AgeScryptIdentity{p});
  return true;
}

void check_vector(const AgeVector& v, Outcome& out) {
  std::vector<Key32> seeds;
  std::vector<AgeIdentity> all;
  if (!identities_of(v, seeds, all)) return out.fault(v.name, "an identity does not parse");
  const std::string want = expected_category(v);
  std::vector<std::uint8_t> file(v.file.begin(), v.file.end());
  if (v.armored) {
    auto dearmored = dearmor_age_file(v.file);
    if (!dearmored) {
      if (want != "armor failure") out.fault(v.name, "refused as armor, but the vector expects " + want);
      return;
    }
    file = std::move(*dearmored);
  }
  // The post-quantum reader when every identity is post-quantum, else the reader of every type.
  auto r = !seeds.empty() && seeds.size() == all.size() ? read_age_file(seeds, file) : age_decrypt(all, file);
  if (r) {
    if (want != "success") out.fault(v.name, "opened, but the vector expects " + want);
    else if (base::to_hex(sha256({r->bytes()})) != v.payload) out.fault(v.name, "the plaintext differs");
    return;
  }
  const std::string got = category_of(r.error());
  if (got == "decrypt") {
    if (std::find(kDecryptCategories.begin(), kDecryptCategories.end(), want) == kDecryptCategories.end())
      out.fault(v.name, "Decrypt, but the vector expects " + want);
    else if (!parse_age_header(file))
      out.fault(v.name, "Decrypt for a header that does not parse");
  } else if (got != want) {
    out.fault(v.name, got + " (" + crypto_error_message(r.error()) + "), but the vector expects " + want);
  }
}

Outcome run_age(const std::vector<AgeVector>& vectors) {
  Outcome out;
  for (const auto& v : vectors) {
    check_vector(v, out);
    ++out.checked;
  }
  return out;
}

TEST(AgeVectors, EveryFileEndsInItsCategory) {
  const auto vectors = load_vectors();
  const auto out = run_age(vectors);
  EXPECT_EQ(out.checked, 143u);
  EXPECT_EQ(out.faults, std::vector<std::string>{});
  for (const auto& [name, category] : kOurCategory) {
    const auto v = std::find_if(vectors.begin(), vectors.end(), [&](const AgeVector& x) { return x.name == name; });
    ASSERT_NE(v, vectors.end()) << name;
    EXPECT_NE(v->expect, category) << name << " needs no entry";
  }
}

// One changed expected value makes the run fail at that vector alone.
TEST(AgeVectors, AChangedExpectationIsNoticed) {
  const auto vectors = load_vectors();
  struct Change {
    const char* name;
    std::string AgeVector::*member;
    const char* value;
  };
  for (const Change& c : {Change{"x25519", &AgeVector::expect, "no match"},
                          Change{"hybrid", &AgeVector::payload, "00"},
                          Change{"hmac_bad", &AgeVector::expect, "success"},
                          Change{"stanza_bad_start", &AgeVector::expect, "no match"},
                          Change{"hybrid_no_match", &AgeVector::expect, "header failure"},
                          Change{"armor_long_line", &AgeVector::expect, "header failure"}}) {
    auto v = std::find_if(vectors.begin(), vectors.end(), [&](const AgeVector& x) { return x.name == c.name; });
    ASSERT_NE(v, vectors.end()) << c.name;
    AgeVector changed = *v;
    changed.*c.member = c.value;
    const auto out = run_age({changed});
    ASSERT_EQ(out.faults.size(), 1u) << c.name;
    EXPECT_TRUE(out.faults[0].starts_with(std::string(c.name) + ": ")) << out.faults[0];
  }
}

}  // namespace
}  // namespace olva::crypto
