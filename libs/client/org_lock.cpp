/*
 * Computes the salted digest that stands for a machine in the lock, words the lock's errors for
 * people, and reads an issuer policy from JSON.
 */
#include "client/org_lock.h"

#include <openssl/evp.h>

#include "base/text.h"
#include "client/issuer_policy.h"

namespace olva::client {

std::string lock_machine_digest(std::string_view salt, std::string_view address, std::string_view key) {
  static constexpr std::string_view label = "olva/v1/lock/machine";
  static constexpr unsigned char zero = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, label.data(), label.size());
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  // The zero bytes keep the fields apart: without them, address "ab" with no key and address "a"
  // with key "b" would hash alike. Changing the order or a separator changes the digest of every
  // machine.
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, "brought", 7);
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, address.data(), address.size());
  EVP_DigestUpdate(ctx, &zero, 1);
  EVP_DigestUpdate(ctx, key.data(), key.size());
  std::uint8_t digest[32];
  unsigned int len = 32;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return "sha256:" + base::to_hex(digest);
}

std::string LockFileError::describe() const {
  switch (kind) {
    case Kind::Read: return "could not read organization.lock: " + message;
    case Kind::Write: return "could not write organization.lock: " + message;
    case Kind::NotALock: return "organization.lock is not readable as a lock file: " + message;
    // The only kind whose text leaves message out.
    case Kind::Random: return "the system random number generator failed";
  }
  // Reached only when kind holds a value outside the enumerators.
  return message;
}

namespace issuer {
base::Result<Policy> read_policy(std::string_view bytes) { return base::json::read<Policy>(bytes); }
}  // namespace issuer

}  // namespace olva::client
