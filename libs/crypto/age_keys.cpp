/*
 * Converts age keys between raw bytes and Bech32 text, for the post-quantum and the classic X25519
 * kinds, and turns an Ed25519 SSH public key line into a classic recipient. Each kind is told
 * apart by its Bech32 prefix, compared as a whole. Secret texts share one parser and one
 * upper-casing writer, which wipe their intermediate buffers; public texts skip that step. Parsers
 * trim surrounding white space and report refusals as errors.
 */
#include "crypto/age_keys.h"

#include <algorithm>

#include "base/text.h"
#include "crypto/encoding.h"
#include "crypto/mlkem.h"
#include "crypto/primitives.h"

namespace olva::crypto {

namespace {

constexpr std::string_view kPqIdentityHrp = "AGE-SECRET-KEY-PQ-";
// The "1" inside this prefix is part of it. Bech32 splits at the last "1" in the text, so
// "age1pq1..." yields "age1pq" and is not mistaken for the classic "age".
constexpr std::string_view kPqRecipientHrp = "age1pq";
constexpr std::string_view kX25519IdentityHrp = "AGE-SECRET-KEY-";
constexpr std::string_view kX25519RecipientHrp = "age";

// Lowers only the wanted prefix, so hrp must already be lower case to match. Lengths are compared
// first, which keeps the classic identity prefix from matching the longer post-quantum one that
// begins with it.
bool hrp_is(const std::string& hrp, std::string_view want) {
  if (hrp.size() != want.size()) return false;
  for (std::size_t i = 0; i < hrp.size(); ++i) {
    char w = want[i];
    if (w >= 'A' && w <= 'Z') w = static_cast<char>(w - 'A' + 'a');
    if (hrp[i] != w) return false;
  }
  return true;
}

// Takes the text by rvalue because it is wiped once copied. Only a to z change; digits and dashes
// pass through.
SecretBytes upper_secret_text(std::string&& lower_text) {
  SecretBytes out(lower_text.size());
  for (char c : lower_text) out.bytes().push_back(static_cast<std::uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  wipe(lower_text);
  return out;
}

// A secret key text's 32 bytes, with every decoded buffer wiped.
CryptoResult<Key32> parse_secret_text(std::string_view text, std::string_view hrp, std::string_view not_it,
                                      std::string_view wrong_length) {
  auto decoded = bech32_decode(base::trim_ascii_space(text));
  if (!decoded || !hrp_is(decoded->hrp, hrp)) {
    // Decoding may have succeeded with a different prefix, in which case the data could be another
    // kind of secret and is wiped before refusing.
    if (decoded) wipe(decoded->data);
    return fail(CryptoError::malformed(not_it));
  }
  if (decoded->data.size() != 32) {
    wipe(decoded->data);
    return fail(CryptoError::malformed(wrong_length));
  }
  // The copy into the key must precede the wipe, which destroys the decoded bytes.
  Key32 out{std::span<const std::uint8_t, 32>(decoded->data.data(), 32)};
  wipe(decoded->data);
  return out;
}

}  // namespace

SecretBytes age_identity_text(std::span<const std::uint8_t, 32> seed) {
  return upper_secret_text(*bech32_encode(kPqIdentityHrp, seed));
}

CryptoResult<Key32> parse_age_identity(std::string_view text) {
  return parse_secret_text(text, kPqIdentityHrp, detail_text::kNotPqIdentity, detail_text::kPqIdentityLength);
}

std::string age_recipient_text(const AgePqRecipient& recipient) {
  return *bech32_encode(kPqRecipientHrp, recipient.to_bytes());
}

CryptoResult<AgePqRecipient> parse_age_recipient(std::string_view text) {
  const auto refuse = fail(CryptoError::malformed(detail_text::kNotPqRecipient));
  auto decoded = bech32_decode(base::trim_ascii_space(text));
  // The exact size is settled here, so the fixed-length slices below stay within the data.
  if (!decoded || decoded->hrp != kPqRecipientHrp || decoded->data.size() != kAgePqRecipientSize) return refuse;
  const std::span<const std::uint8_t> data(decoded->data);
  // Checks the ML-KEM part at parse time, so a malformed key is refused here and not when
  // encrypting.
  if (!MlKem768::check_encaps_key(data.first(kMlKem768EncapsKeySize))) return refuse;
  AgePqRecipient r;
  // The ML-KEM key comes first (1184 bytes for ML-KEM-768), followed by the 32-byte X25519 key.
  std::copy_n(data.begin(), kMlKem768EncapsKeySize, r.mlkem_encaps_key.begin());
  std::copy_n(data.begin() + kMlKem768EncapsKeySize, 32, r.x25519.begin());
  return r;
}

CryptoResult<AgeX25519Identity> generate_age_x25519_identity() {
  AgeX25519Identity id;
  // Any 32 random bytes will do, since X25519 clamps the scalar when it is used.
  OLVA_TRY(random_bytes(id.secret.span()));
  return id;
}

AgeX25519Recipient age_x25519_recipient_of(const AgeX25519Identity& identity) {
  return {x25519_base(identity.secret.span())};
}

SecretBytes age_x25519_identity_text(const AgeX25519Identity& identity) {
  return upper_secret_text(*bech32_encode(kX25519IdentityHrp, identity.secret.span()));
}

CryptoResult<AgeX25519Identity> parse_age_x25519_identity(std::string_view text) {
  // Both refusals carry the same message, so a wrong prefix and a wrong length look alike to the
  // caller, unlike the post-quantum parser.
  auto secret = OLVA_TRY(
      parse_secret_text(text, kX25519IdentityHrp, detail_text::kNotX25519Identity, detail_text::kNotX25519Identity));
  return AgeX25519Identity{std::move(secret)};
}

std::string age_x25519_recipient_text(const AgeX25519Recipient& recipient) {
  return *bech32_encode(kX25519RecipientHrp, recipient.public_key);
}

CryptoResult<AgeX25519Recipient> parse_age_x25519_recipient(std::string_view text) {
  auto decoded = bech32_decode(base::trim_ascii_space(text));
  // A post-quantum recipient decodes with the prefix "age1pq" and is refused here, as is a key of
  // another length.
  if (!decoded || decoded->hrp != kX25519RecipientHrp || decoded->data.size() != 32)
    return fail(CryptoError::malformed(detail_text::kNotX25519Recipient));
  AgeX25519Recipient r;
  std::copy_n(decoded->data.begin(), 32, r.public_key.begin());
  return r;
}

std::expected<std::string, SshRecipientRefusal> encode_age_recipient(std::string_view line) {
  using Kind = SshRecipientRefusal::Kind;
  const auto refuse = [](Kind kind, std::string type = {}) {
    return std::unexpected(SshRecipientRefusal{kind, std::move(type)});
  };
  const auto items = base::split_unicode_space(line);
  if (items.empty()) return refuse(Kind::NotSshPublicKey);
  // The key type must be the first item. A line that starts with options is therefore refused as
  // another type, with that first item reported.
  if (items[0] != "ssh-ed25519") return refuse(Kind::OtherKeyType, std::string(items[0]));
  if (items.size() < 2) return refuse(Kind::NotSshPublicKey);
  auto blob = base64_decode(items[1], true);
  if (!blob) return refuse(Kind::NotSshPublicKey);
  // The start of the SSH wire format: a 4-byte big-endian length of 11, the name "ssh-ed25519",
  // then a length of 32 for the key, so 4 + 11 + 4 = 19 bytes.
  static constexpr std::array<std::uint8_t, 19> kPrefix = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd',
                                                           '2', '5', '5', '1', '9', 0, 0, 0, 32};
  // At least 19 + 32 = 51 bytes are needed before the prefix comparison and the key view below can
  // read the blob.
  if (blob->size() < kPrefix.size() + 32 || !std::equal(kPrefix.begin(), kPrefix.end(), blob->begin()))
    return refuse(Kind::NotSshPublicKey);
  const std::span<const std::uint8_t, 32> key(blob->data() + kPrefix.size(), 32);
  // Age needs the Montgomery form of the key, and the conversion gives nothing when the bytes are
  // not a usable Edwards point.
  auto montgomery = ed25519_to_x25519_public(key);
  if (!montgomery) return refuse(Kind::InvalidEd25519Point);
  auto text = bech32_encode(kX25519RecipientHrp, *montgomery);
  if (!text) return refuse(Kind::NotBech32);
  return *text;
}

}  // namespace olva::crypto
