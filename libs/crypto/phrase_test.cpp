/*
 * Compares phrases with Python's mnemonic package and the stretched key with a Node script, so
 * that an error shared by our own writing and reading would still show. The remaining tests pin
 * the tolerance for typed spacing, the refusals and their order, and the limits of the Argon2
 * parameters. External programs are started through run, and their trimmed output is compared as
 * text.
 */
#include "crypto/phrase.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "crypto/primitives.h"
#include "crypto/test_support.h"

namespace olva::crypto {
namespace {

using testing::run;

const std::string kPython = "/usr/bin/python3";

// Tells whether Python can import the package, so that a machine lacking it fails with a clear
// message at the start of the test.
bool have_mnemonic() { return run(kPython + " -c \"import mnemonic\"", 20).status == 0; }

std::string text_of(const Mnemonic& m) { return std::string(m.phrase_text().view()); }

std::vector<std::uint8_t> salt(std::size_t n) { return std::vector<std::uint8_t>(n, 0x5a); }

// In field order: 64 KiB, one pass, one lane. This keeps tests fast where the strength of the
// stretch does not matter.
const StretchParams kCheap{64, 1, 1};

TEST(RecoveryPhrase, MatchesPythonMnemonic) {
  ASSERT_TRUE(have_mnemonic()) << "python3-mnemonic" << testing::kInstalledBySetup;
  // Mnemonics of given entropy, made by both.
  for (std::size_t n : {16u, 20u, 24u, 28u, 32u}) {
    std::vector<std::uint8_t> entropy(n);
    // A fixed pattern that differs for each length; the cast keeps the low byte, so for n = 32 the
    // last value, 1179, becomes 155.
    for (std::size_t i = 0; i < n; ++i) entropy[i] = static_cast<std::uint8_t>(i * 37 + n);
    auto ours = mnemonic_from_entropy(entropy);
    ASSERT_TRUE(ours);
    // n bytes carry 8n + n / 4 bits, which over 11 is 3n / 4 words: 12 for 16 bytes, 24 for 32.
    EXPECT_EQ(ours->size(), n * 3 / 4);
    auto r = run(kPython + " -c \"from mnemonic import Mnemonic; print(Mnemonic(\\\"english\\\").to_mnemonic(bytes.fromhex(\\\"" +
                 base::to_hex(entropy) + "\\\")))\"");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(text_of(*ours), base::trim_ascii_space(r.output));
    EXPECT_TRUE(parse_recovery_phrase(base::trim_ascii_space(r.output)));
  }
  // A new phrase passes python's check; with one word changed both refuse it.
  const std::string fresh = text_of(*new_recovery_phrase());
  // Two calls must draw different entropy; a constant or reused buffer would show here.
  EXPECT_NE(fresh, text_of(*new_recovery_phrase()));
  std::string changed = fresh;
  const auto first_space = changed.find(' ');
  changed = (changed.substr(0, first_space) == "zoo" ? "abandon" : "zoo") + changed.substr(first_space);
  // Returns what Python prints for the check, "True" or "False". The phrase goes unescaped into a
  // quoted shell command, which works because it holds only lower-case letters and spaces.
  auto check = [&](const std::string& phrase) {
    return std::string(base::trim_ascii_space(
        run(kPython + " -c \"from mnemonic import Mnemonic; print(Mnemonic(\\\"english\\\").check(\\\"" + phrase +
            "\\\"))\"")
            .output));
  };
  EXPECT_EQ(check(fresh), "True");
  EXPECT_EQ(check(changed), "False");
  EXPECT_TRUE(parse_recovery_phrase(fresh));
  EXPECT_EQ(parse_recovery_phrase(changed).error(), CryptoError::bad_phrase());
}

TEST(RecoveryPhrase, ReadingTypedText) {
  const std::string canonical = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  auto m = parse_recovery_phrase(canonical);
  ASSERT_TRUE(m);
  EXPECT_EQ(text_of(*m), canonical);
  // Covers leading, trailing and doubled spaces, a newline and a tab, then a no-break space, which
  // is white space in Unicode but not in ASCII. Each must come back as the canonical text.
  for (std::string typed : {std::string("  legal winner thank year wave sausage\n worth useful legal  winner\tthank yellow \n"),
                            std::string("legal\u00a0winner thank year wave sausage worth useful legal winner thank yellow")}) {
    auto again = parse_recovery_phrase(typed);
    ASSERT_TRUE(again) << typed;
    EXPECT_EQ(text_of(*again), canonical);
  }
  // In order: no words, 11 words, 13 words, a capital letter, a misspelling, and a last word that
  // is in the list but breaks the checksum.
  for (std::string bad : {std::string(""), canonical.substr(0, canonical.rfind(' ')),  // 11 words
                          canonical + " yellow", std::string("Legal winner thank year wave sausage worth useful legal winner thank yellow"),
                          std::string("legal winner thank year wave sausage worth useful legal winner thank yelow"),
                          std::string("legal winner thank year wave sausage worth useful legal winner thank zoo")}) {
    EXPECT_EQ(parse_recovery_phrase(bad).error(), CryptoError::bad_phrase()) << bad;
  }
  std::string twenty_seven;
  // 27 is a multiple of 3, so the count rule after the loop would accept it; the limit of 24
  // inside the loop is what refuses it.
  for (int i = 0; i < 27; ++i) twenty_seven += "abandon ";
  EXPECT_EQ(parse_recovery_phrase(twenty_seven).error(), CryptoError::bad_phrase());
  EXPECT_EQ(mnemonic_from_entropy(std::vector<std::uint8_t>(15)).error(), CryptoError::bad_phrase());
}

TEST(MasterKey, ParameterChecks) {
  // Two words are no valid mnemonic, but master_key_from_phrase stretches the bytes it is given
  // and does not check them as a phrase.
  const auto phrase = as_bytes("abandon ability");
  const auto not_phrase = CryptoError::key_derivation(detail_text::kNotPhraseContext);
  const auto bad_params = CryptoError::key_derivation(detail_text::kArgon2Parameters);
  // The context is checked before the salt.
  EXPECT_EQ(master_key_from_phrase(CryptoContext::MasterToDevice, phrase, salt(1), kCheap).error(), not_phrase);
  // 7 and 8 bytes sit on either side of the salt minimum.
  EXPECT_EQ(master_key_from_phrase(CryptoContext::MasterFromPhrase, phrase, salt(7), kCheap).error(),
            CryptoError::key_derivation(detail_text::kSaltTooShort));
  EXPECT_TRUE(master_key_from_phrase(CryptoContext::MasterFromPhrase, phrase, salt(8), kCheap));
  // Parameters are memory, passes, lanes. The refused ones are zero passes, memory under 8 KiB,
  // zero lanes, one lane more than 0xffffff, and 15 KiB for 2 lanes; 16 KiB for 2 lanes and 8 KiB
  // for 1 are the smallest that pass.
  struct Case {
    StretchParams params;
    bool ok;
  } cases[] = {{{64, 0, 1}, false}, {{7, 1, 1}, false},  {{64, 1, 0}, false},       {{64, 1, 16777216}, false},
               {{15, 1, 2}, false}, {{16, 1, 2}, true},  {{8, 1, 1}, true}};
  for (const auto& c : cases) {
    auto r = master_key_from_phrase(CryptoContext::MasterFromPhrase, phrase, salt(16), c.params);
    EXPECT_EQ(r.has_value(), c.ok) << c.params.memory_kib << "/" << c.params.passes << "/" << c.params.lanes;
    // The guard keeps error() from being called on a result that unexpectedly holds a key.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), bad_params);
    }
  }
}

TEST(MasterKey, FromMnemonicAndIndependentArgon2) {
  const std::string canonical = "legal winner thank year wave sausage worth useful legal winner thank yellow";
  // Typed with a newline and a double space on purpose: equality with the key from the canonical
  // string shows that the words are stretched, not the text as typed.
  const auto m = *parse_recovery_phrase("legal winner thank year wave sausage\nworth useful legal  winner thank yellow");
  // Two passes and two lanes, unlike kCheap, so that mixing up either with a fixed 1 would change
  // the key.
  const StretchParams params{256, 2, 2};
  const auto from_mnemonic = master_key_from_mnemonic(m, salt(16), params);
  ASSERT_TRUE(from_mnemonic);
  const auto from_text = master_key_from_phrase(CryptoContext::MasterFromPhrase, as_bytes(canonical), salt(16), params);
  EXPECT_TRUE(*from_mnemonic == *from_text);
  // The label is Argon2's secret input: another label gives an unrelated key.
  const auto other_label = argon2id_with_secret(as_bytes(canonical), salt(16), as_bytes("olva/v1/master-to-device"), params);
  EXPECT_FALSE(*other_label == *from_text);
  // The script gets the same phrase, salt, costs and label as arguments, so its key must match
  // ours byte for byte.
  auto r = run("node " + testing::peer_script("keyring.mjs") + " argon2 '" + canonical + "' " + base::to_hex(salt(16)) +
               " 256 2 2 olva/v1/master-from-phrase");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(base::trim_ascii_space(r.output), base::to_hex(from_text->span()));
}

}  // namespace
}  // namespace olva::crypto
