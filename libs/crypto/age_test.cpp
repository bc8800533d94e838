/*
 * Tests age key texts, file encryption, armor and passphrases, first against the library itself
 * and then against the age command and a Node package. Most tests start from seed_of and pattern,
 * build a file with pq_file or age_encrypt, and either read it back or alter it and compare the
 * exact error. The errors matter as much as the failures: Decrypt stands for a file that parses
 * but does not open, Malformed for one whose form is wrong. The fixtures exchange files with the
 * outside programs through a temporary directory, in both directions.
 */
#include "crypto/age_file.h"

#include <gtest/gtest.h>

#include <random>

#include "crypto/age_keys.h"
#include "crypto/encoding.h"
#include "crypto/primitives.h"
#include "crypto/test_support.h"

namespace olva::crypto {
namespace {

using testing::peer_script;
using testing::read_bytes;
using testing::run;
using testing::TempDir;
using testing::write_file;

// Fixed seeds keep the tests repeatable. Byte i is fill * 7 + i, so seed_of(1) runs from 7 to 38
// and seed_of(2) starts at 14.
Key32 seed_of(std::uint8_t fill) {
  Key32 s;
  for (std::size_t i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(fill * 7 + i);
  return s;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The i >> 8 term shifts each block of 256 bytes against the one before: byte 0 is 0, byte 256
  // is 1. Without it the data would repeat every 256 bytes.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + (i >> 8));
  return v;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Both results are dereferenced unchecked, so the seed and the plaintext must be ones that are
// known to work.
std::vector<std::uint8_t> pq_file(const Key32& seed, std::span<const std::uint8_t> plaintext) {
  return *write_age_file(*age_recipient_from_identity(seed.span()), plaintext);
}

CryptoError read_error(const Key32& seed, std::span<const std::uint8_t> file) {
  const Key32 ids[] = {seed};
  auto r = read_age_file(ids, file);
  EXPECT_FALSE(r);
  // When the read succeeds against expectation, the failure is already recorded above; a default
  // error is returned because there is no error to take from r.
  return r ? CryptoError{} : r.error();
}

const CryptoError kNotAge = CryptoError::malformed(detail_text::kNotAgeV1File);

TEST(AgeKeys, PostQuantumIdentityTexts) {
  const Key32 seed = seed_of(1);
  const auto text = age_identity_text(seed.span());
  // The prefix has 18 characters, then come the separator "1", 52 characters for the 32 bytes and
  // 6 of checksum: 18 + 1 + 52 + 6 = 77.
  ASSERT_EQ(text.size(), 77u);
  EXPECT_TRUE(text.view().starts_with("AGE-SECRET-KEY-PQ-1"));
  std::string lower(text.view());
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Bech32 may be written wholly in upper or wholly in lower case, and white space around the text
  // is dropped.
  for (const std::string& form : {std::string(text.view()), lower, std::string(text.view()) + "\n", "  " + lower + " \r\n"}) {
    auto back = parse_age_identity(form);
    ASSERT_TRUE(back) << form;
    EXPECT_TRUE(*back == seed);
  }
  std::string broken(text.view());
  // Both Q and P belong to the Bech32 alphabet, so the text stays well formed and it is the
  // checksum that catches the change.
  broken[40] = broken[40] == 'Q' ? 'P' : 'Q';
  EXPECT_EQ(parse_age_identity(broken).error(), CryptoError::malformed(detail_text::kNotPqIdentity));
  std::string mixed(text.view());
  // Mixed case is invalid in Bech32. For this seed index 30 is data character 11, bits 55 to 59,
  // with value 16 and so the letter S; a digit there would be left unchanged by tolower and the
  // test would fail.
  mixed[30] = static_cast<char>(std::tolower(static_cast<unsigned char>(mixed[30])));
  EXPECT_EQ(parse_age_identity(mixed).error(), CryptoError::malformed(detail_text::kNotPqIdentity));
  // The prefix and checksum are right and just the length is wrong, which has an error of its own.
  const std::vector<std::uint8_t> short_seed(31, 5);
  EXPECT_EQ(parse_age_identity(*bech32_encode("AGE-SECRET-KEY-PQ-", short_seed)).error(),
            CryptoError::malformed(detail_text::kPqIdentityLength));
  // The right length under the prefix of the classic identity: here the prefix alone decides.
  const std::vector<std::uint8_t> full(32, 5);
  EXPECT_EQ(parse_age_identity(*bech32_encode("AGE-SECRET-KEY-", full)).error(),
            CryptoError::malformed(detail_text::kNotPqIdentity));
}

TEST(AgeKeys, PostQuantumRecipientTexts) {
  const auto recipient = *age_recipient_from_identity(seed_of(2).span());
  const auto text = age_recipient_text(recipient);
  EXPECT_TRUE(text.starts_with("age1pq1"));
  auto back = parse_age_recipient(" " + text + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, recipient);
  const auto not_it = CryptoError::malformed(detail_text::kNotPqRecipient);
  // An identity pasted where a recipient belongs is refused, and so is a classic X25519 recipient
  // in the next check.
  EXPECT_EQ(parse_age_recipient(age_identity_text(seed_of(2).span()).view()).error(), not_it);
  EXPECT_EQ(parse_age_recipient(age_x25519_recipient_text({})).error(), not_it);
  auto bad_kem = recipient.to_bytes();
  // ML-KEM packs coefficients in 12 bits, low byte first. These two lines set the first one to
  // 0xfff = 4095, above the largest valid value 3328, so the key fails its modulus check although
  // length and checksum are right.
  bad_kem[0] = 0xff;
  bad_kem[1] |= 0x0f;
  // The human-readable part "age1pq" contains a "1" itself; Bech32 takes the last "1" as the
  // separator, so the text starts with "age1pq1".
  EXPECT_EQ(parse_age_recipient(*bech32_encode("age1pq", bad_kem)).error(), not_it);
}

TEST(AgeFile, RoundTripsAndChunkSizes) {
  const Key32 seed = seed_of(3);
  const Key32 other = seed_of(4);
  // The payload is a 16-byte nonce and then chunks of up to 65536 bytes, each with a 16-byte tag.
  // An empty plaintext still has one chunk, just a tag. 65537 bytes need a second chunk of 1 + 16
  // = 17 bytes, and 200000 leave 200000 - 3 * 65536 = 3392 for the fourth, sealed as 3408.
  struct Case {
    std::size_t plaintext;
    std::size_t payload;  // nonce and sealed chunks
  } cases[] = {{0, 16 + 16}, {1, 16 + 17}, {65536, 16 + 65552}, {65537, 16 + 65552 + 17}, {200000, 16 + 3 * 65552 + 3408}};
  for (const auto& c : cases) {
    const auto plain = pattern(c.plaintext);
    const auto file = pq_file(seed, plain);
    auto header = parse_age_header(file);
    ASSERT_TRUE(header) << c.plaintext;
    ASSERT_EQ(header->stanzas.size(), 1u);
    // The 1120-byte encapsulation in unpadded base64: 8960 bits at six per character round up to
    // 1494.
    EXPECT_EQ(header->stanzas[0].args[1].size(), 1494u);
    EXPECT_EQ(file.size() - header->payload_offset, c.payload) << c.plaintext;
    // The identity that does not match comes first, so the reader has to go on to the next after a
    // failed one.
    const Key32 ids[] = {other, seed};
    auto back = read_age_file(ids, file);
    ASSERT_TRUE(back) << c.plaintext;
    EXPECT_EQ(back->bytes(), plain);
    EXPECT_EQ(read_error(other, file), CryptoError::decrypt());
  }
}

TEST(AgeFile, HeaderLayoutAsWritten) {
  const auto file = pq_file(seed_of(5), bytes_of("hi"));
  const std::string text = text_of(file);
  const auto lines_end = text.find("\n---");
  ASSERT_NE(lines_end, std::string::npos);
  // version, stanza line, one 43-character body line, then the MAC line of 47 characters
  const std::string header = text.substr(0, text.find('\n', lines_end + 1) + 1);
  EXPECT_TRUE(header.starts_with("age-encryption.org/v1\n-> mlkem768x25519 "));
  std::vector<std::string> lines;
  for (std::size_t p = 0, nl; (nl = header.find('\n', p)) != std::string::npos; p = nl + 1) lines.push_back(header.substr(p, nl - p));
  ASSERT_EQ(lines.size(), 4u);
  // "-> " is 3 characters, the type name 14, then a space and the encapsulation: 1512 in all.
  EXPECT_EQ(lines[1].size(), 3 + 14 + 1 + 1494u);
  // The body is the 16-byte file key with its 16-byte tag; 32 bytes give 43 characters unpadded.
  // The MAC line adds "--- " to another 32 bytes, hence 47.
  EXPECT_EQ(lines[2].size(), 43u);
  EXPECT_EQ(lines[3].size(), 47u);
  EXPECT_EQ(header.find('\r'), std::string::npos);
}

TEST(AgeFile, DamagedFilesFail) {
  const Key32 seed = seed_of(6);
  // 70000 bytes make two chunks, a full one and one of 4464 bytes, which the cases below need for
  // cutting between chunks.
  const auto file = pq_file(seed, pattern(70000));
  const auto header = *parse_age_header(file);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    CryptoError error;
  };
  std::vector<Case> cases;
  auto flip = [&](std::size_t at) {
    auto b = file;
    b[at] ^= 0x20;
    return b;
  };
  cases.push_back({"payload byte", flip(file.size() - 100), CryptoError::decrypt()});
  cases.push_back({"payload nonce", flip(header.payload_offset + 3), CryptoError::decrypt()});
  auto mac_changed = file;  // another valid base64 character inside the MAC text
  // Changing a character well before the end keeps the base64 valid. In the last of the 43
  // characters two bits are unused, and a change there could be refused as a form error instead.
  auto& mac_char = mac_changed[header.mac_covered + 5];
  mac_char = mac_char == 'A' ? 'B' : 'A';
  cases.push_back({"MAC", mac_changed, CryptoError::decrypt()});
  // What remains is a nonce and one complete, authentic chunk. It must still fail, because the
  // chunk was not sealed as the last one; otherwise a file could be shortened unnoticed.
  cases.push_back({"cut after the full chunk", std::vector(file.begin(), file.begin() + header.payload_offset + 16 + 65552),
                   CryptoError::decrypt()});
  cases.push_back({"cut inside the last chunk's tag",
                   std::vector(file.begin(), file.end() - 1), CryptoError::decrypt()});
  // 15 of the 16 nonce bytes are left. The header is intact, so this counts as Decrypt, unlike the
  // cut inside the header below.
  cases.push_back({"no payload nonce", std::vector(file.begin(), file.begin() + header.payload_offset + 15),
                   CryptoError::decrypt()});
  cases.push_back({"no header end", std::vector(file.begin(), file.begin() + header.mac_covered), kNotAge});
  for (const auto& c : cases) EXPECT_EQ(read_error(seed, c.bytes), c.error) << c.what;

  // A changed header line still parses, but the MAC no longer holds.
  std::string text = text_of(file);
  // The version line takes 21 characters and a newline, so position 22 puts a well-formed X25519
  // stanza before the original one.
  text.insert(22, "-> X25519 " + base64_encode(pattern(32), false) + "\n" + base64_encode(pattern(32), false) + "\n");
  EXPECT_EQ(read_error(seed, bytes_of(text)), CryptoError::decrypt());
}

TEST(AgeFile, RandomDamageIsAnErrorNeverACrash) {
  const Key32 seed = seed_of(12);
  const Key32 ids[] = {seed};
  const auto file = pq_file(seed, pattern(300));
  const std::string armored = armor_age_file(file);
  // The fixed seed makes a failing round repeatable, and the round number printed on failure
  // identifies it.
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    auto damaged = file;
    const int kind = round % 3;
    if (kind == 0) {
      // The remainder is below file.size(), so this cut removes at least one byte, and may leave
      // the file empty.
      damaged.resize(rng() % file.size());
    } else {
      // Two or three bytes are changed, for kind 1 and 2. The XOR value lies between 1 and 255, so
      // a single hit does change its byte.
      for (int k = 0; k <= kind; ++k) damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    auto r = read_age_file(ids, damaged);
    // Hits on the same byte can cancel out, as with 5 and 5 again, and give back the original,
    // which rightly opens.
    if (damaged == file) continue;
    ASSERT_FALSE(r) << round;
    EXPECT_TRUE(r.error().kind == CryptoErrorKind::Decrypt || r.error().kind == CryptoErrorKind::Malformed) << round;
    std::string text = armored;
    text[rng() % text.size()] = static_cast<char>(rng() % 256);
    auto d = dearmor_age_file(text);
    // The new character may equal the old one or be white space that the reader drops, so armor
    // that still decodes to the same file is no error. Armor that decodes to different bytes must
    // fail in the file reader.
    if (d && *d != file) {
      EXPECT_FALSE(read_age_file(ids, *d)) << round;
    }
  }
}

TEST(AgeFile, HeaderSyntax) {
  const Key32 seed = seed_of(7);
  const std::string good = text_of(pq_file(seed, bytes_of("x")));
  // The good file is split so that stanzas + mac_line + after_mac gives it back. The cases then
  // replace one part and keep the rest.
  const auto mac_at = good.find("\n--- ") + 1;
  const std::string stanzas = good.substr(0, mac_at);  // through the stanza body
  const std::string after_mac = good.substr(good.find('\n', mac_at));
  const std::string mac_line = good.substr(mac_at, after_mac.size() ? good.find('\n', mac_at) - mac_at : 0);
  // Puts "\r" before the newlines ahead of the MAC line. That line and the binary payload are
  // copied unchanged.
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s.substr(0, s.find("\n---") + 1)) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out + s.substr(s.find("\n---") + 1);
  };
  // The MAC line comes from another header, but with no stanza for this identity there is no file
  // key to check it with, so the result is Decrypt.
  const std::string x25519_only = "age-encryption.org/v1\n-> X25519 " + base64_encode(pattern(32), false) + "\n" +
                                  base64_encode(pattern(32), false) + "\n" + mac_line + after_mac;
  // The malformed stanza comes after one the identity opens.
  const std::string three_args =
      stanzas + "-> mlkem768x25519 abc def\n" + base64_encode(pattern(32), false) + "\n" + mac_line + after_mac;
  // The sizes sit just past a limit: 46 characters of the MAC line leave 42 of MAC, 1119 is one
  // byte short of an encapsulation and 31 one short of a body. The version case keeps good from
  // position 21 on, the newline after the version.
  struct Case {
    const char* what;
    std::string file;
    CryptoError error;
  } cases[] = {
      {"carriage returns", crlf(good), kNotAge},
      {"other version", "age-encryption.org/v2" + good.substr(21), kNotAge},
      {"no stanza", "age-encryption.org/v1\n" + mac_line + after_mac, kNotAge},
      {"bare MAC dashes", stanzas + "---" + after_mac, kNotAge},
      {"42-character MAC", stanzas + mac_line.substr(0, 46) + after_mac, kNotAge},
      {"empty argument", "age-encryption.org/v1\n-> X25519  abc\n" + stanzas.substr(22) + mac_line + after_mac, kNotAge},
      {"padded body", stanzas.substr(0, stanzas.size() - 1) + "=\n" + mac_line + after_mac, kNotAge},
      {"only another type", x25519_only, CryptoError::decrypt()},
      {"three arguments", three_args, CryptoError::malformed(detail_text::kPqStanzaArguments)},
      {"short encapsulation", "age-encryption.org/v1\n-> mlkem768x25519 " + base64_encode(pattern(1119), false) + "\n" +
                                  base64_encode(pattern(32), false) + "\n" + mac_line + after_mac,
       CryptoError::malformed(detail_text::kPqStanzaEncapsulation)},
      {"short body", "age-encryption.org/v1\n-> mlkem768x25519 " + base64_encode(pattern(1120), false) + "\n" +
                         base64_encode(pattern(31), false) + "\n" + mac_line + after_mac,
       CryptoError::malformed(detail_text::kPqStanzaBody)},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(seed, bytes_of(c.file)), c.error) << c.what;
  const Key32 ids[] = {seed};
  // The unaltered file opens, so the failures above come from the edits and not from the file they
  // started from.
  EXPECT_TRUE(read_age_file(ids, bytes_of(good)));
}

// An X25519 key or share of low order agrees on zero with every secret: writing to one is refused,
// and a stanza carrying one fails the read even after a stanza the identity opens.
TEST(AgeFile, LowOrderX25519PointsAreRefused) {
  // Coordinates are little-endian, so this is u = 1.
  std::array<std::uint8_t, 32> one{1};
  std::array<std::uint8_t, 32> order_eight{};
  const auto eight = testing::from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  std::copy(eight.begin(), eight.end(), order_eight.begin());
  const Key32 seed = seed_of(13);
  const std::string good = text_of(pq_file(seed, bytes_of("x")));
  const auto header = *parse_age_header(bytes_of(good));
  const auto mac_at = good.find("\n--- ") + 1;
  const std::string tail = good.substr(mac_at);
  // A valid encapsulation whose last 32 bytes, the X25519 share, are overwritten in each round.
  // The ML-KEM part stays good, so the share is the one thing wrong with it.
  auto enc = *base64_decode(header.stanzas[0].args[1], false);
  const auto x25519_id = *generate_age_x25519_identity();
  const AgeRecipient classic[] = {age_x25519_recipient_of(x25519_id)};
  const std::string classic_file = text_of(*age_encrypt(classic, bytes_of("x")));
  // Everything up to the MAC line, as for the post-quantum file, so that a second stanza can be
  // added behind the one that opens.
  const std::string classic_stanzas = classic_file.substr(0, classic_file.find("\n--- ") + 1);
  const AgeIdentity classic_ids[] = {AgeX25519Identity{x25519_id.secret}};
  for (const auto& point : {std::array<std::uint8_t, 32>{}, one, order_eight}) {
    // The recipient is derived afresh and then given the bad point; its ML-KEM key remains valid,
    // so the refusal comes from the X25519 half.
    AgePqRecipient recipient = *age_recipient_from_identity(seed.span());
    recipient.x25519 = point;
    EXPECT_EQ(write_age_file(recipient, bytes_of("x")).error(), CryptoError::malformed(detail_text::kNotPqRecipient));

    std::copy(point.begin(), point.end(), enc.end() - 32);
    // The added stanza follows the good one and reuses its body, which has the right length. The
    // read must report the share, not the MAC that the insertion breaks.
    const std::string pq = good.substr(0, mac_at) + "-> mlkem768x25519 " + base64_encode(enc, false) + "\n" +
                           base64_encode(header.stanzas[0].body, false) + "\n" + tail;
    EXPECT_EQ(read_error(seed, bytes_of(pq)), CryptoError::malformed(detail_text::kPqStanzaLowOrderShare));
    // The same arrangement for the classic format, which has its own error detail.
    const std::string x = classic_stanzas + "-> X25519 " + base64_encode(point, false) + "\n" +
                          base64_encode(pattern(32), false) + "\n" + classic_file.substr(classic_stanzas.size());
    EXPECT_EQ(age_decrypt(classic_ids, bytes_of(x)).error(), CryptoError::malformed(detail_text::kX25519StanzaLowOrderShare));
  }
}

TEST(AgeFile, Armor) {
  const Key32 seed = seed_of(8);
  const auto plain = pattern(1000);
  const auto file = pq_file(seed, plain);
  const std::string armored = armor_age_file(file);
  EXPECT_TRUE(armored.starts_with("-----BEGIN AGE ENCRYPTED FILE-----\n"));
  EXPECT_TRUE(armored.ends_with("\n-----END AGE ENCRYPTED FILE-----\n"));
  std::string crlf;
  for (char c : armored) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Line ends of either kind are accepted, as is white space before and after the armor.
  for (const std::string& form : {armored, crlf, "\n\n   " + armored + "\n \t\n"}) {
    auto back = dearmor_age_file(form);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, file);
  }
  // 76-character lines, as MIME would write them.
  std::string b64 = base64_encode(file, true), wide = "-----BEGIN AGE ENCRYPTED FILE-----\n";
  // Age armor has 64-character lines, so the longer ones are refused although the base64 itself is
  // right. substr shortens the last piece by itself.
  for (std::size_t i = 0; i < b64.size(); i += 76) wide += b64.substr(i, 76) + "\n";
  wide += "-----END AGE ENCRYPTED FILE-----\n";
  const auto not_armored = CryptoError::malformed(detail_text::kNotArmoredAgeFile);
  EXPECT_EQ(dearmor_age_file(wide).error(), not_armored);
  EXPECT_EQ(dearmor_age_file(text_of(file)).error(), not_armored);
  std::string unpadded = armored;
  // With 1000 bytes of plaintext the file has 1627 header and 1032 payload bytes. 2659 is one more
  // than a multiple of three, so the base64 ends in "==" and removing one sign leaves the padding
  // incomplete.
  unpadded.erase(unpadded.rfind('='), 1);
  if (unpadded != armored) {
    EXPECT_EQ(dearmor_age_file(unpadded).error(), not_armored);
  }
  // Correct markers around nothing are not an armored file.
  EXPECT_EQ(dearmor_age_file("-----BEGIN AGE ENCRYPTED FILE-----\n\n-----END AGE ENCRYPTED FILE-----").error(),
            not_armored);
}

TEST(AgeFile, ClassicRecipientsRoundTrip) {
  const auto id = *generate_age_x25519_identity();
  const auto other = *generate_age_x25519_identity();
  const auto plain = pattern(5000);
  // The matching recipient is second, so decryption has to get past a stanza meant for someone
  // else.
  const AgeRecipient to[] = {age_x25519_recipient_of(other), age_x25519_recipient_of(id)};
  auto file = age_encrypt(to, plain);
  ASSERT_TRUE(file);
  const AgeIdentity with[] = {AgeX25519Identity{id.secret}};
  auto back = age_decrypt(with, *file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes(), plain);
  // The post-quantum reader ignores X25519 stanzas.
  EXPECT_EQ(read_error(seed_of(1), *file), CryptoError::decrypt());

  // The work factor is a power of two: 10 means N = 1024, low enough to keep the test quick.
  const AgeRecipient pass[] = {AgeScryptRecipient{"correct horse", 10}};
  auto locked = age_encrypt(pass, plain);
  ASSERT_TRUE(locked);
  const AgeIdentity right[] = {AgeScryptIdentity{"correct horse"}};
  const AgeIdentity wrong[] = {AgeScryptIdentity{"correct horsE"}};
  // The passphrase is right but the limit of 9 lies below the file's 10. The refusal is Malformed,
  // so a reader can tell it from a wrong passphrase.
  const AgeIdentity too_costly[] = {AgeScryptIdentity{"correct horse", 9}};
  EXPECT_EQ(age_decrypt(right, *locked)->bytes(), plain);
  EXPECT_EQ(age_decrypt(wrong, *locked).error(), CryptoError::decrypt());
  EXPECT_EQ(age_decrypt(too_costly, *locked).error(), CryptoError::malformed(detail_text::kScryptWorkFactor));

  // A passphrase stanza must stand alone in its file, so mixing it with a key is refused when
  // writing. An empty recipient list is refused too, as nobody could open the file.
  const AgeRecipient mixed[] = {AgeScryptRecipient{"a", 10}, age_x25519_recipient_of(id)};
  EXPECT_EQ(age_encrypt(mixed, plain).error(), CryptoError::malformed(detail_text::kScryptNotAlone));
  EXPECT_EQ(age_encrypt({}, plain).error(), CryptoError::malformed(detail_text::kNoRecipients));

  auto text = age_x25519_identity_text(id);
  EXPECT_TRUE(text.view().starts_with("AGE-SECRET-KEY-1"));
  EXPECT_TRUE(parse_age_x25519_identity(text.view())->secret == id.secret);
  const auto r = age_x25519_recipient_of(id);
  EXPECT_EQ(*parse_age_x25519_recipient(age_x25519_recipient_text(r)), r);
}

// Files we write open with Debian's age, and files it writes open with ours.
class DebianAge : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a machine without the tools
  // shows a failure rather than a silent skip.
  void SetUp() override {
    ASSERT_TRUE(testing::have_program("age") && testing::have_program("age-keygen")) << "age" << testing::kInstalledBySetup;
  }
  TempDir dir;
};

TEST_F(DebianAge, X25519BothWays) {
  ASSERT_EQ(run("age-keygen -o " + dir.file("key.txt")).status, 0);
  std::string key_file = text_of(read_bytes(dir.file("key.txt")));
  std::string identity_line, recipient_text;
  // The key file has comment lines around the secret one. The public key follows "# public key: ",
  // which is 14 characters long.
  for (std::size_t p = 0, nl; (nl = key_file.find('\n', p)) != std::string::npos; p = nl + 1) {
    auto line = key_file.substr(p, nl - p);
    if (line.starts_with("AGE-SECRET-KEY-1")) identity_line = line;
    if (line.starts_with("# public key: ")) recipient_text = line.substr(14);
  }
  auto identity = parse_age_x25519_identity(identity_line);
  ASSERT_TRUE(identity);
  auto recipient = parse_age_x25519_recipient(recipient_text);
  ASSERT_TRUE(recipient);
  // The public key computed from the secret must give the very text that age-keygen printed.
  EXPECT_EQ(age_x25519_recipient_text(age_x25519_recipient_of(*identity)), recipient_text);

  // 150000 bytes span three chunks, 65536 + 65536 + 18928, so the chunk counter and the last-chunk
  // mark are both exercised against the other program.
  const auto plain = pattern(150000);
  const AgeRecipient to[] = {*recipient};
  write_file(dir.file("ours.age"), *age_encrypt(to, plain));
  write_file(dir.file("ours.asc"), armor_age_file(*age_encrypt(to, plain)));
  // The same command line serves both forms, since age recognizes armor by itself.
  for (const char* name : {"ours.age", "ours.asc"}) {
    auto r = run("age -d -i " + dir.file("key.txt") + " -o " + dir.file("out") + " " + dir.file(name));
    ASSERT_EQ(r.status, 0) << name << ": " << r.output;
    EXPECT_EQ(read_bytes(dir.file("out")), plain) << name;
  }

  write_file(dir.file("plain"), plain);
  // The identity is moved from here, so it must not be used after this line.
  const AgeIdentity with[] = {std::move(*identity)};
  for (const char* flags : {"", "-a"}) {
    ASSERT_EQ(run(std::string("age ") + flags + " -r " + recipient_text + " -o " + dir.file("theirs") + " " + dir.file("plain")).status, 0);
    auto file = read_bytes(dir.file("theirs"));
    // age_decrypt is given the binary form, so the armor that -a produces is taken off first.
    if (*flags) file = *dearmor_age_file(text_of(file));
    auto back = age_decrypt(with, file);
    ASSERT_TRUE(back) << crypto_error_message(back.error());
    EXPECT_EQ(back->bytes(), plain);
  }
}

TEST_F(DebianAge, PassphraseBothWays) {
  ASSERT_TRUE(testing::have_program("script")) << "script" << testing::kInstalledBySetup;
  // age reads passphrases only from a terminal; `script` gives it one.
  const std::string pass = "tortoise-saddle-lantern";
  const auto plain = pattern(3000);
  const AgeRecipient to[] = {AgeScryptRecipient{pass, 12}};
  write_file(dir.file("ours.age"), *age_encrypt(to, plain));
  // With -e, script passes on the exit status of age, so the status check below really covers the
  // decryption.
  auto r = run("printf \"" + pass + "\\n\" | script -qec \"age -d -o " + dir.file("out") + " " + dir.file("ours.age") +
               "\" /dev/null");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_bytes(dir.file("out")), plain);

  write_file(dir.file("plain"), plain);
  // When encrypting, age asks for the passphrase and then for its confirmation, so it is sent
  // twice, with a pause for the second prompt.
  r = run("(printf \"" + pass + "\\n\"; sleep 0.5; printf \"" + pass + "\\n\") | script -qec \"age -p -o " +
          dir.file("theirs.age") + " " + dir.file("plain") + "\" /dev/null");
  ASSERT_EQ(r.status, 0) << r.output;
  // No limit is given, so the default has to admit the work factor that age chose for itself.
  const AgeIdentity with[] = {AgeScryptIdentity{pass}};
  auto back = age_decrypt(with, read_bytes(dir.file("theirs.age")));
  ASSERT_TRUE(back) << crypto_error_message(back.error());
  EXPECT_EQ(back->bytes(), plain);
}

// Post-quantum files and key texts against the age-encryption package.
class NodeAge : public ::testing::Test {
 protected:
  // The check is EXPECT because the fatal ASSERT macros need a function that returns void. After a
  // failure the caller goes on with whatever was printed.
  std::string node(const std::string& args) {
    auto r = run("node " + peer_script("age.mjs") + " " + args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.output;
    return std::string(base::trim_ascii_space(r.output));
  }
  TempDir dir;
};

TEST_F(NodeAge, KeyTextsAgree) {
  const std::string out = node("keygen-pq");
  // The script prints the identity and the recipient on two lines. The final newline is already
  // trimmed, so the rest after nl is the recipient alone.
  const auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto seed = parse_age_identity(out.substr(0, nl));
  ASSERT_TRUE(seed);
  EXPECT_EQ(age_identity_text(seed->span()).view(), out.substr(0, nl));
  EXPECT_EQ(age_recipient_text(*age_recipient_from_identity(seed->span())), out.substr(nl + 1));
  // The other direction: the package derives the recipient from an identity text written here.
  const Key32 ours = seed_of(9);
  EXPECT_EQ(node("recipient " + std::string(age_identity_text(ours.span()).view())),
            age_recipient_text(*age_recipient_from_identity(ours.span())));
}

TEST_F(NodeAge, FilesBothWays) {
  const Key32 seed = seed_of(10);
  const std::string identity(age_identity_text(seed.span()).view());
  const std::string recipient = age_recipient_text(*age_recipient_from_identity(seed.span()));
  // No data, exactly one full chunk, and 140000 = 2 * 65536 + 8928, which makes three chunks.
  for (std::size_t size : {0u, 65536u, 140000u}) {
    const auto plain = pattern(size);
    const auto file = pq_file(seed, plain);
    write_file(dir.file("ours.age"), file);
    write_file(dir.file("ours.asc"), armor_age_file(file));
    for (const char* name : {"ours.age", "ours.asc"}) {
      node("decrypt " + identity + " " + dir.file(name) + " " + dir.file("out"));
      EXPECT_EQ(read_bytes(dir.file("out")), plain) << name << " " << size;
    }
    write_file(dir.file("plain"), plain);
    for (const char* armor : {"", "armor"}) {
      // With an empty armor value the command just ends in a space, and the script gets no such
      // argument.
      node("encrypt " + recipient + " " + dir.file("plain") + " " + dir.file("theirs") + " " + armor);
      auto theirs = read_bytes(dir.file("theirs"));
      if (*armor) {
        auto dearmored = dearmor_age_file(text_of(theirs));
        ASSERT_TRUE(dearmored) << crypto_error_message(dearmored.error());
        theirs = std::move(*dearmored);
      }
      // A foreign seed comes first, so the search through several identities is also tested on
      // files from the package.
      const Key32 ids[] = {seed_of(11), seed};
      auto back = read_age_file(ids, theirs);
      ASSERT_TRUE(back) << crypto_error_message(back.error());
      EXPECT_EQ(back->bytes(), plain) << size;
    }
  }
}

TEST_F(NodeAge, PassphraseFilesBothWays) {
  const auto plain = pattern(777);
  write_file(dir.file("plain"), plain);
  node("encrypt-pass hunter2 " + dir.file("plain") + " " + dir.file("theirs"));
  const AgeIdentity with[] = {AgeScryptIdentity{"hunter2"}};
  auto back = age_decrypt(with, read_bytes(dir.file("theirs")));
  ASSERT_TRUE(back) << crypto_error_message(back.error());
  EXPECT_EQ(back->bytes(), plain);
  // Both sides use the same passphrase, and the low work factor keeps the package's decryption
  // short.
  const AgeRecipient to[] = {AgeScryptRecipient{"hunter2", 10}};
  write_file(dir.file("ours"), *age_encrypt(to, plain));
  node("decrypt-pass hunter2 " + dir.file("ours") + " " + dir.file("out"));
  EXPECT_EQ(read_bytes(dir.file("out")), plain);
}

}  // namespace
}  // namespace olva::crypto
