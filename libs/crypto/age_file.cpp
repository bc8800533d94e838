/*
 * Writes and reads whole age v1 files in memory. Encryption draws one random file key, wraps it in
 * a stanza for each recipient, authenticates the header with a MAC keyed from it, then seals the
 * plaintext in numbered chunks under a second key derived from it. Decryption runs the same path
 * backwards: parse the header, let the identities try the stanzas until one yields the file key,
 * check the MAC, and only then open the chunks. The writer and the parser must agree byte for byte
 * on the header, because the MAC covers its raw text. Armor is a separate text wrapping that has
 * to be removed before decryption.
 */
#include "crypto/age_file.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/text.h"
#include "crypto/encoding.h"
#include "crypto/primitives.h"

namespace olva::crypto {

namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr std::string_view kPqType = "mlkem768x25519";
constexpr std::string_view kX25519Type = "X25519";
constexpr std::string_view kScryptType = "scrypt";
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
constexpr std::string_view kScryptSaltLabel = "age-encryption.org/v1/scrypt";
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";
// A full chunk on disk: 65536 bytes of plaintext plus the 16-byte Poly1305 tag, 65552 in all.
constexpr std::size_t kSealedChunkSize = kAgeChunkSize + 16;
// A fixed nonce is acceptable for the X25519 and scrypt wraps because each wrapping key comes from
// a fresh ephemeral secret or a fresh salt and seals a single message. It must not be used with a
// key that seals more than once.
constexpr std::array<std::uint8_t, 12> kZeroNonce{};

const auto kNotAge = CryptoError::malformed(detail_text::kNotAgeV1File);

std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void append(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Nonce layout: an 11-byte big-endian counter, then a flag byte that is 1 only on the final chunk.
// The 64-bit index fills bytes 3 to 10 and bytes 0 to 2 stay zero. Index 258 on the last chunk
// sets byte 9 to 1, byte 10 to 2 and byte 11 to 1. The counter stops chunks being reordered, and
// the flag stops the file being cut at a chunk boundary.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t index, bool last) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[10 - i] = static_cast<std::uint8_t>(index >> (8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

// --- Stanzas written for each kind of recipient.

CryptoResult<AgeStanza> wrap_for(const AgePqRecipient& r, const AgeFileKey& file_key) {
  // Fresh randomness for every stanza, so two files to the same recipient share neither
  // encapsulation nor wrapping key.
  Secret<64> eseed;
  OLVA_TRY(random_bytes(eseed.span()));
  auto enc = OLVA_TRY(mlkem768x25519_encapsulate(r, eseed.span()));
  auto hpke = OLVA_TRY(hpke_key_schedule(enc.shared_secret.span()));
  AgeStanza s;
  s.args = {std::string(kPqType), base64_encode(enc.enc, false)};
  // Key and nonce both come from the HPKE schedule here, so the zero nonce of the other recipient
  // kinds does not apply.
  chacha20poly1305_seal(hpke.key.span(), hpke.base_nonce, {}, file_key.span(), s.body);
  return s;
}

CryptoResult<Key32> x25519_wrap_key(std::span<const std::uint8_t, 32> shared, std::span<const std::uint8_t, 32> share,
                                    std::span<const std::uint8_t, 32> recipient) {
  // The salt is the ephemeral share followed by the recipient's public key, which ties the
  // wrapping key to both. The reader must rebuild it in the same order, or the stanza will not
  // open.
  std::array<std::uint8_t, 64> salt{};
  std::copy(share.begin(), share.end(), salt.begin());
  std::copy(recipient.begin(), recipient.end(), salt.begin() + 32);
  return hkdf_sha256_32(shared, salt, as_bytes(kX25519Info));
}

CryptoResult<AgeStanza> wrap_for(const AgeX25519Recipient& r, const AgeFileKey& file_key) {
  Key32 ephemeral;
  OLVA_TRY(random_bytes(ephemeral.span()));
  const auto share = x25519_base(ephemeral.span());
  auto shared = x25519(ephemeral.span(), r.public_key);
  // No shared secret comes back for an unusable public key, so the error blames the recipient and
  // the whole encryption stops.
  if (!shared) return fail(CryptoError::malformed(detail_text::kNotX25519Recipient));
  auto key = OLVA_TRY(x25519_wrap_key(shared->span(), share, r.public_key));
  AgeStanza s;
  s.args = {std::string(kX25519Type), base64_encode(share, false)};
  chacha20poly1305_seal(key.span(), kZeroNonce, {}, file_key.span(), s.body);
  return s;
}

CryptoResult<Key32> scrypt_key(std::string_view passphrase, std::span<const std::uint8_t> salt, unsigned work_factor) {
  // The label goes in front of the stanza's 16 salt bytes, so only those 16 bytes are stored in
  // the file while scrypt sees the longer salt. With block size 8 scrypt needs about 1 KiB times
  // 2^work_factor of memory: roughly 256 MiB at factor 18 and 4 GiB at 22.
  std::vector<std::uint8_t> full_salt(kScryptSaltLabel.begin(), kScryptSaltLabel.end());
  full_salt.insert(full_salt.end(), salt.begin(), salt.end());
  Key32 key;
  OLVA_TRY(scrypt(key.span(), as_bytes(passphrase), full_salt, work_factor, 8, 1));
  return key;
}

CryptoResult<AgeStanza> wrap_for(const AgeScryptRecipient& r, const AgeFileKey& file_key) {
  // Checked before any random bytes or scrypt work. The upper bound equals the reader's default
  // limit, so a file written here can be read with default settings.
  if (r.work_factor < 1 || r.work_factor > kAgeScryptMaxWorkFactor)
    return fail(CryptoError::malformed(detail_text::kScryptWorkFactor));
  std::array<std::uint8_t, 16> salt{};
  OLVA_TRY(random_bytes(salt));
  auto key = OLVA_TRY(scrypt_key(r.passphrase, salt, r.work_factor));
  AgeStanza s;
  // The salt and factor travel in clear because the reader needs both to derive the key.
  // std::to_string gives plain decimal without leading zeros, the form the reader insists on.
  s.args = {std::string(kScryptType), base64_encode(salt, false), std::to_string(r.work_factor)};
  chacha20poly1305_seal(key.span(), kZeroNonce, {}, file_key.span(), s.body);
  return s;
}

// --- Opening stanzas. Each attempt either does not apply, fails the whole read, or gives a key.

enum class Attempt { NotMine, Opened };

// A body opened by some key: 16 bytes is the file key; any other length stops the read.
CryptoResult<Attempt> take_file_key(const SecretBytes& opened, std::optional<AgeFileKey>& out) {
  if (opened.size() != 16) return fail(CryptoError::decrypt());
  // The first key found is kept and later ones are dropped, but their length is still checked
  // above. This is what makes the result follow header order.
  if (!out) out = AgeFileKey(std::span<const std::uint8_t, 16>(opened.bytes().data(), 16));
  return Attempt::Opened;
}

CryptoResult<Attempt> unwrap_with(const AgePqIdentity& id, const AgeStanza& s, const AgeHeader&,
                                  std::optional<AgeFileKey>& out) {
  // Indexing the first argument relies on the parser, which refuses a stanza without arguments.
  // Another type is passed over, while any fault after this point fails the read because the
  // stanza claims to be this kind.
  if (s.args[0] != kPqType) return Attempt::NotMine;
  if (s.args.size() != 2) return fail(CryptoError::malformed(detail_text::kPqStanzaArguments));
  auto enc = base64_decode(s.args[1], false);
  if (!enc || enc->size() != kAgePqEncapsulationSize)
    return fail(CryptoError::malformed(detail_text::kPqStanzaEncapsulation));
  // A 16-byte file key plus a 16-byte tag.
  if (s.body.size() != 32) return fail(CryptoError::malformed(detail_text::kPqStanzaBody));
  auto shared = OLVA_TRY(mlkem768x25519_decapsulate(
      id.seed.span(), std::span<const std::uint8_t, kAgePqEncapsulationSize>(enc->data(), enc->size())));
  auto hpke = OLVA_TRY(hpke_key_schedule(shared.span()));
  SecretBytes opened;
  // A failed tag only means the stanza was made for some other key, which is normal in a file with
  // several recipients, so the search goes on instead of failing.
  if (!chacha20poly1305_open(hpke.key.span(), hpke.base_nonce, {}, s.body, opened)) return Attempt::NotMine;
  return take_file_key(opened, out);
}

CryptoResult<Attempt> unwrap_with(const AgeX25519Identity& id, const AgeStanza& s, const AgeHeader&,
                                  std::optional<AgeFileKey>& out) {
  if (s.args[0] != kX25519Type) return Attempt::NotMine;
  std::optional<std::vector<std::uint8_t>> share;
  // A wrong argument count leaves the share unset, so it meets the same refusal as bad base64 or a
  // wrong length.
  if (s.args.size() == 2) share = base64_decode(s.args[1], false);
  if (!share || share->size() != 32) return fail(CryptoError::malformed(detail_text::kX25519StanzaArguments));
  if (s.body.size() != 32) return fail(CryptoError::malformed(detail_text::kX25519StanzaBody));
  const std::span<const std::uint8_t, 32> share_view(share->data(), 32);
  // As in age: a low-order share gives the all-zero agreement, and the stanza is refused.
  auto shared = x25519(id.secret.span(), share_view);
  if (!shared) return fail(CryptoError::malformed(detail_text::kX25519StanzaLowOrderShare));
  // The stanza does not name its recipient, so the identity's own public key is recomputed to
  // rebuild the salt used when wrapping.
  const auto own = x25519_base(id.secret.span());
  auto key = OLVA_TRY(x25519_wrap_key(shared->span(), share_view, own));
  SecretBytes opened;
  if (!chacha20poly1305_open(key.span(), kZeroNonce, {}, s.body, opened)) return Attempt::NotMine;
  return take_file_key(opened, out);
}

CryptoResult<Attempt> unwrap_with(const AgeScryptIdentity& id, const AgeStanza& s, const AgeHeader& header,
                                  std::optional<AgeFileKey>& out) {
  if (s.args[0] != kScryptType) return Attempt::NotMine;
  // A passphrase file has nobody else to authenticate it to, so it must carry no other stanza.
  if (header.stanzas.size() != 1) return fail(CryptoError::malformed(detail_text::kScryptNotAlone));
  std::optional<std::vector<std::uint8_t>> salt;
  unsigned work_factor = 0;
  bool factor_ok = false;
  if (s.args.size() == 3) {
    salt = base64_decode(s.args[1], false);
    const std::string& f = s.args[2];
    // Decimal without leading zeros.
    if (!f.empty() && f.size() <= 2 && f[0] != '0' && std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // At most two digits reach this point, so the value cannot exceed 99 and the conversion
      // cannot overflow. "18" is read as 18, while "08" and "100" never get here and leave
      // factor_ok false.
      std::from_chars(f.data(), f.data() + f.size(), work_factor);
      factor_ok = work_factor >= 1;
    }
  }
  if (!salt || salt->size() != 16 || !factor_ok)
    return fail(CryptoError::malformed(detail_text::kScryptStanzaArguments));
  if (s.body.size() != 32) return fail(CryptoError::malformed(detail_text::kScryptStanzaBody));
  // This has to come before the key derivation: the file chooses the factor, and each step up
  // doubles the time and memory scrypt takes.
  if (work_factor > id.max_work_factor) return fail(CryptoError::malformed(detail_text::kScryptWorkFactor));
  auto key = OLVA_TRY(scrypt_key(id.passphrase, *salt, work_factor));
  SecretBytes opened;
  if (!chacha20poly1305_open(key.span(), kZeroNonce, {}, s.body, opened)) return Attempt::NotMine;
  return take_file_key(opened, out);
}

// Builds the header up to and including the "---" of the MAC line, without the space after it.
// These are exactly the bytes the MAC is computed over, so any change here must be matched by
// mac_covered in the parser.
std::vector<std::uint8_t> header_without_mac(const std::vector<AgeStanza>& stanzas) {
  std::vector<std::uint8_t> h;
  append(h, kVersionLine);
  h.push_back('\n');
  for (const auto& s : stanzas) {
    append(h, "->");
    for (const auto& a : s.args) {
      h.push_back(' ');
      append(h, a);
    }
    h.push_back('\n');
    const std::string body = base64_encode(s.body, false);
    // Bodies are wrapped at 64 characters. A 32-byte body encodes to 43 characters and takes one
    // short line; a 48-byte body fills one line exactly and needs the extra empty line below,
    // since the parser stops only at a line under 64.
    for (std::size_t i = 0; i < body.size(); i += 64) {
      append(h, std::string_view(body).substr(i, 64));
      h.push_back('\n');
    }
    // A body whose last line is full (or that is empty) ends with an empty line.
    if (body.size() % 64 == 0) h.push_back('\n');
  }
  append(h, "---");
  return h;
}

// Arguments are visible ASCII without spaces. Refusing empty ones also rejects doubled or trailing
// spaces in a stanza line, since each would split off an empty argument.
bool arg_ok(std::string_view a) {
  if (a.empty()) return false;
  return std::all_of(a.begin(), a.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

}  // namespace

CryptoResult<Key32> age_header_mac_key(const AgeFileKey& file_key) {
  return hkdf_sha256_32(file_key.span(), {}, as_bytes("header"));
}

CryptoResult<Key32> age_payload_key(const AgeFileKey& file_key, std::span<const std::uint8_t, 16> nonce) {
  return hkdf_sha256_32(file_key.span(), nonce, as_bytes("payload"));
}

CryptoResult<AgeHeader> parse_age_header(std::span<const std::uint8_t> file) {
  const std::string_view text = as_text(file);
  std::size_t pos = 0;
  // Returns the text up to the next newline and moves pos past it. A line with no newline gives
  // nothing, so a header cut off in the middle is refused instead of being read as complete.
  auto next_line = [&]() -> std::optional<std::string_view> {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    auto line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return line;
  };
  auto version = next_line();
  if (!version || *version != kVersionLine) return fail(kNotAge);
  AgeHeader header;
  while (true) {
    // Remembered before next_line moves pos, because the MAC's coverage is counted from the start
    // of its own line.
    const std::size_t line_start = pos;
    auto line = next_line();
    if (!line || line->size() <= 2 || !base::is_valid_utf8(*line)) return fail(kNotAge);
    if (line->starts_with("-> ")) {
      AgeStanza s;
      std::string_view rest = line->substr(3);
      while (true) {
        const std::size_t sp = rest.find(' ');
        // When no space is left, find returns npos and substr takes the whole remainder, so the
        // last argument needs no separate case.
        const auto arg = rest.substr(0, sp);
        if (!arg_ok(arg)) return fail(kNotAge);
        s.args.emplace_back(arg);
        if (sp == std::string_view::npos) break;
        rest = rest.substr(sp + 1);
      }
      std::string body;
      while (true) {
        auto body_line = next_line();
        if (!body_line || body_line->size() > 64 || !base::is_valid_utf8(*body_line)) return fail(kNotAge);
        body.append(*body_line);
        // A short line, possibly empty, ends the body. A full one means another must follow, even
        // if that one is empty.
        if (body_line->size() < 64) break;
      }
      auto decoded = base64_decode(body, false);
      if (!decoded) return fail(kNotAge);
      s.body = std::move(*decoded);
      header.stanzas.push_back(std::move(s));
      continue;
    }
    // The MAC line: "--- " and 43 characters of unpadded base64, after at least one stanza.
    if (header.stanzas.empty() || line->size() != 47 || !line->starts_with("--- ")) return fail(kNotAge);
    auto mac = base64_decode(line->substr(4), false);
    if (!mac || mac->size() != 32) return fail(kNotAge);
    std::copy(mac->begin(), mac->end(), header.mac.begin());
    // Counts the three dashes but not the space after them, matching where the writer stops.
    header.mac_covered = line_start + 3;
    // pos is now just past the MAC line's newline, where the 16-byte payload nonce begins.
    header.payload_offset = pos;
    return header;
  }
}

CryptoResult<std::vector<std::uint8_t>> age_encrypt(std::span<const AgeRecipient> recipients,
                                                    std::span<const std::uint8_t> plaintext) {
  if (recipients.empty()) return fail(CryptoError::malformed(detail_text::kNoRecipients));
  const bool has_scrypt = std::any_of(recipients.begin(), recipients.end(),
                                      [](const AgeRecipient& r) { return std::holds_alternative<AgeScryptRecipient>(r); });
  // Refused before anything is generated, mirroring the reader, which rejects a scrypt stanza that
  // has company.
  if (has_scrypt && recipients.size() != 1) return fail(CryptoError::malformed(detail_text::kScryptNotAlone));
  AgeFileKey file_key;
  OLVA_TRY(random_bytes(file_key.span()));
  std::vector<AgeStanza> stanzas;
  // Every stanza wraps the same file key, so any one recipient can open the file alone. One
  // failing recipient abandons the whole encryption.
  for (const auto& recipient : recipients)
    stanzas.push_back(OLVA_TRY(std::visit([&](const auto& r) { return wrap_for(r, file_key); }, recipient)));
  std::vector<std::uint8_t> out = header_without_mac(stanzas);
  auto mac_key = OLVA_TRY(age_header_mac_key(file_key));
  // The MAC must be taken now, while out holds only the covered bytes; the space, the MAC and the
  // newline are added afterwards.
  const auto mac = hmac_sha256(mac_key.span(), out);
  out.push_back(' ');
  append(out, base64_encode(mac, false));
  out.push_back('\n');

  std::array<std::uint8_t, 16> nonce{};
  OLVA_TRY(random_bytes(nonce));
  out.insert(out.end(), nonce.begin(), nonce.end());
  auto payload_key = OLVA_TRY(age_payload_key(file_key, nonce));
  // Rounds up, with one chunk for empty input so there is still a tag to verify. 65536 bytes give
  // one chunk and 65537 give two, the second holding a single byte.
  const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + kAgeChunkSize - 1) / kAgeChunkSize;
  out.reserve(out.size() + plaintext.size() + chunks * 16);
  for (std::size_t i = 0; i < chunks; ++i) {
    const auto piece = plaintext.subspan(i * kAgeChunkSize, std::min(kAgeChunkSize, plaintext.size() - i * kAgeChunkSize));
    chacha20poly1305_seal(payload_key.span(), chunk_nonce(i, i + 1 == chunks), {}, piece, out);
  }
  return out;
}

CryptoResult<SecretBytes> age_decrypt(std::span<const AgeIdentity> identities, std::span<const std::uint8_t> file) {
  auto header = OLVA_TRY(parse_age_header(file));
  // Every stanza is checked and tried by every identity, so a malformed one fails the read even
  // when another opens; the first stanza in header order that opened gives the file key.
  std::optional<AgeFileKey> file_key;
  for (const auto& stanza : header.stanzas) {
    for (const auto& identity : identities)
      OLVA_TRY(std::visit([&](const auto& id) { return unwrap_with(id, stanza, header, file_key); }, identity));
  }
  if (!file_key) return fail(CryptoError::decrypt());
  auto mac_key = OLVA_TRY(age_header_mac_key(*file_key));
  // Uses the bytes as they arrived instead of rebuilding the header from the parsed stanzas. The
  // check has to wait until here because its key derives from the file key.
  const auto mac = hmac_sha256(mac_key.span(), file.first(header.mac_covered));
  if (!constant_time_equal(mac, header.mac)) return fail(CryptoError::decrypt());

  auto rest = file.subspan(header.payload_offset);
  if (rest.size() < 16) return fail(CryptoError::decrypt());
  auto payload_key = OLVA_TRY(age_payload_key(*file_key, rest.first<16>()));
  rest = rest.subspan(16);
  // The remaining size includes the tags, so it is an upper bound on the plaintext. A failure in a
  // later chunk returns an error without out, so the caller never receives a partial result.
  SecretBytes out(rest.size());
  SecretBytes chunk;
  for (std::uint64_t index = 0;; ++index) {
    // Too short to hold even a tag. This also catches a stray tail: 65553 bytes left are read as
    // one full chunk, and the single byte after it is refused here.
    if (rest.size() <= 15) return fail(CryptoError::decrypt());
    // Exactly 65552 bytes or fewer must be the final chunk. If the file was cut after a full
    // chunk, that chunk is opened with the last flag set although it was sealed without it, and
    // its tag fails.
    const bool last = rest.size() <= kSealedChunkSize;
    const auto sealed = last ? rest : rest.first(kSealedChunkSize);
    if (!chacha20poly1305_open(payload_key.span(), chunk_nonce(index, last), {}, sealed, chunk))
      return fail(CryptoError::decrypt());
    // Only an empty file may end in an empty chunk.
    if (last && chunk.size() == 0 && index != 0) return fail(CryptoError::decrypt());
    out.bytes().insert(out.bytes().end(), chunk.bytes().begin(), chunk.bytes().end());
    chunk.clear();
    if (last) break;
    rest = rest.subspan(kSealedChunkSize);
  }
  return out;
}

CryptoResult<std::vector<std::uint8_t>> write_age_file(const AgePqRecipient& recipient,
                                                       std::span<const std::uint8_t> plaintext) {
  const AgeRecipient recipients[] = {recipient};
  return age_encrypt(recipients, plaintext);
}

// Only post-quantum identities are built, so stanzas of other types are passed over; a file with
// nothing else, or a call without identities, ends as a decryption failure.
CryptoResult<SecretBytes> read_age_file(std::span<const Key32> identities, std::span<const std::uint8_t> file) {
  std::vector<AgeIdentity> ids;
  ids.reserve(identities.size());
  for (const auto& seed : identities) ids.emplace_back(AgePqIdentity{seed});
  return age_decrypt(ids, file);
}

std::string armor_age_file(std::span<const std::uint8_t> file) {
  const std::string b64 = base64_encode(file, true);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 80);
  out.append(kArmorBegin).push_back('\n');
  // The count is clamped at the end of the string, so the last line may be short: 100 bytes become
  // 136 characters, in lines of 64, 64 and 8.
  for (std::size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).push_back('\n');
  out.append(kArmorEnd).push_back('\n');
  return out;
}

CryptoResult<std::vector<std::uint8_t>> dearmor_age_file(std::string_view text) {
  const auto refuse = fail(CryptoError::malformed(detail_text::kNotArmoredAgeFile));
  text = base::trim_ascii_space(text);
  // The length test comes first in effect: without it the two markers could overlap in a short
  // text and the subtraction below would wrap around.
  if (text.size() < kArmorBegin.size() + kArmorEnd.size() || !text.starts_with(kArmorBegin) || !text.ends_with(kArmorEnd))
    return refuse;
  const auto inner = text.substr(kArmorBegin.size(), text.size() - kArmorBegin.size() - kArmorEnd.size());
  std::string body;
  body.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // Drops the CR of a CRLF pair only; a lone CR stays in the body and counts towards its line's
    // length.
    if (inner[i] == '\r' && i + 1 < inner.size() && inner[i + 1] == '\n') continue;
    body.push_back(inner[i]);
  }
  // The first newline ends the opening marker's line and the last one precedes the closing marker.
  // Both are stripped, so what remains is the base64 lines joined by single newlines.
  if (body.size() < 2 || body.front() != '\n' || body.back() != '\n') return refuse;
  const std::string_view lines = std::string_view(body).substr(1, body.size() - 2);
  std::string joined;
  joined.reserve(lines.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = lines.find('\n', pos);
    const auto line = lines.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // The last line may hold 1 to 64 characters, while every earlier one must be exactly 64, so
    // blank or unevenly wrapped lines are refused.
    if (nl == std::string_view::npos) {
      if (line.empty() || line.size() > 64) return refuse;
      joined.append(line);
      break;
    }
    if (line.size() != 64) return refuse;
    joined.append(line);
    pos = nl + 1;
  }
  auto decoded = base64_decode(joined, true);
  if (!decoded) return refuse;
  return std::move(*decoded);
}

}  // namespace olva::crypto
