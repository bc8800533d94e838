// One libFuzzer target for every reader of outside bytes in this library: none may crash, hang or
// read out of bounds on any input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypto/age_file.h"
#include "crypto/age_keys.h"
#include "crypto/encoding.h"
#include "crypto/envelope.h"
#include "crypto/keyring.h"
#include "crypto/phrase.h"

using namespace olva::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_age_header(bytes);
  (void)dearmor_age_file(text);
  (void)parse_wrapped_key(bytes);
  (void)decode_envelope(bytes);
  (void)identity_public_from_bytes(bytes);
  (void)bech32_decode(text);
  (void)base64_decode(text, true);
  (void)base64_decode(text, false);
  (void)parse_recovery_phrase(text);
  (void)parse_age_identity(text);
  (void)parse_age_recipient(text);
  (void)parse_age_x25519_identity(text);
  (void)encode_age_recipient(text);
  // A whole read with a post-quantum and an X25519 identity (no passphrase: scrypt is slow on purpose).
  static const AgeIdentity identities[] = {AgePqIdentity{}, AgeX25519Identity{}};
  (void)age_decrypt(identities, bytes);
  return 0;
}
