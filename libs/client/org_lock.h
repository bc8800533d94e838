#pragma once
// What every user of an organization's lock of applied machines shares: the salted digest that names
// a machine in it, and the lock's error texts.

#include <string>
#include <string_view>

namespace olva::client {

/// "sha256:" and 64 lowercase hex digits of SHA-256 over "olva/v1/lock/machine", salt, 0, "brought",
/// 0, address, 0, key. Callers pass exactly one of address ("host:port") and key (trimmed).
std::string lock_machine_digest(std::string_view salt, std::string_view address, std::string_view key);

/// Why the lock could not be read or written.
struct LockFileError {
  enum class Kind { Read, Write, NotALock, Random };
  Kind kind = Kind::Read;
  std::string message;

  /// The text people see; the lock is always called "organization.lock".
  [[nodiscard]] std::string describe() const;
};

}  // namespace olva::client
