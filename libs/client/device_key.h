#pragma once
// The device key of each account profile: 32 secret bytes kept in the credential store when one is
// usable, else in `<profile>/device.key` (0600, written atomically), cached in memory once found.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "client/client_error.h"

namespace olva::client {

/// An account profile as the key stores receive it.
struct AccountProfile {
  std::filesystem::path dir;
  /// Keeps this profile's device key out of the credential store.
  bool file_only = false;
};

/// 32 key bytes, overwritten with zeros when dropped or replaced.
class DeviceKey {
 public:
  DeviceKey() { bytes_.fill(0); }
  explicit DeviceKey(std::string_view raw);
  DeviceKey(const DeviceKey& other) : bytes_(other.bytes_) {}
  DeviceKey& operator=(const DeviceKey& other);
  ~DeviceKey();
  [[nodiscard]] const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  [[nodiscard]] std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  friend bool operator==(const DeviceKey& a, const DeviceKey& b) { return a.bytes_ == b.bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_;
};

/// Where a device key came from or went to.
enum class DeviceKeySource : std::uint8_t { CredentialStore = 0, File = 1, Absent = 2 };

/// A loaded key and its source.
struct CachedDeviceKey {
  std::optional<DeviceKey> key;
  DeviceKeySource source = DeviceKeySource::Absent;
};

/// The operating system's credential store as the device key store uses it. A missing entry is told
/// apart from other failures.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  /// The secret, nullopt when there is no entry.
  virtual base::Result<std::optional<std::string>> get(const std::string& service, const std::string& user) = 0;
  virtual base::Result<void> set(const std::string& service, const std::string& user, std::string_view secret) = 0;
  /// False when there was no entry.
  virtual base::Result<bool> remove(const std::string& service, const std::string& user) = 0;
};

/// Sets the process's credential store; none (the default here, where no store service runs) keeps
/// every key in `device.key`.
void set_credential_store(std::shared_ptr<CredentialStore> store);

/// The credential store's service name of device keys.
inline constexpr std::string_view kDeviceKeyService = "com.olva.device-key";

ClientResult<CachedDeviceKey> load_device_key(const AccountProfile& profile);
DeviceKeySource device_key_location(const AccountProfile& profile);
ClientResult<DeviceKeySource> store_device_key(const AccountProfile& profile, const DeviceKey& key);
ClientResult<void> delete_device_key(const AccountProfile& profile);
ClientResult<void> forget_cached_device_key(const AccountProfile& profile);

/// Writes a whole private file of the account profile: 0600, replaced atomically and synced.
ClientResult<void> write_file_synced(const std::filesystem::path& path, std::string_view bytes);

}  // namespace olva::client
