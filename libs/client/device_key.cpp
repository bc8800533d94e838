/*
 * Loads, stores and deletes a profile's device key across three places: a process-wide cache, the
 * credential store and a file. Loading tries them in that order; storing prefers the credential
 * store and falls back to the file. Cache entries are keyed by profile directory, and forgetting
 * one drops the key but keeps its source. The cache mutex isn't recursive, so functions release it
 * before calling one another.
 */
#include "client/device_key.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/json/parse.h"
#include "base/paths.h"

namespace olva::client {
namespace fs = std::filesystem;

DeviceKey::DeviceKey(std::string_view raw) {
  bytes_.fill(0);
  // Shorter input leaves a tail of zeros and longer input is cut off, so callers that need a real
  // key check for 32 bytes first.
  std::memcpy(bytes_.data(), raw.data(), std::min(raw.size(), bytes_.size()));
}
DeviceKey& DeviceKey::operator=(const DeviceKey& other) {
  bytes_ = other.bytes_;
  return *this;
}
// A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
DeviceKey::~DeviceKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

namespace {

std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;

struct Cache {
  std::mutex mutex;
  // The key is the directory alone, so profiles differing only in file_only share an entry.
  std::map<fs::path, CachedDeviceKey> entries;
};
Cache& cache() {
  static Cache c;
  return c;
}

void wipe(std::string& s) {
  // Must precede clear(), which resets the length but leaves the bytes in memory.
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

bool keystore_off() {
  auto v = base::env_var("OLVA_KEYSTORE");
  if (!v || v->size() != 3) return false;
  std::string lower;
  // tolower() is undefined for negative values, which a plain char can hold.
  for (char c : *v) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower == "off";
}

/// The profile's credential store entry, when the store may be used for it.
struct Entry {
  // Shared ownership keeps the store alive if set_credential_store() replaces it during a call.
  std::shared_ptr<CredentialStore> store;
  std::string user;
};
std::optional<Entry> open_device_key_entry(const AccountProfile& profile) {
  if (profile.file_only || keystore_off()) return std::nullopt;
  std::shared_ptr<CredentialStore> store;
  {
    std::lock_guard lock(g_store_mutex);
    store = g_store;
  }
  if (!store) return std::nullopt;
  // The path serves as the user name, so a profile reached by another path has another entry.
  return Entry{store, profile.dir.string()};
}

fs::path key_file(const AccountProfile& p) { return p.dir / "device.key"; }

void remember_device_key(const AccountProfile& profile, CachedDeviceKey value) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries[profile.dir] = std::move(value);
}

// Removes device.key; a missing file is fine.
ClientResult<void> remove_key_file(const AccountProfile& profile) {
  std::error_code ec;
  fs::remove(key_file(profile), ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(ClientError::io(base::Error(base::ErrorKind::io, "cannot remove " + key_file(profile).string() + ": " +
                                                                     ec.message(),
                                            ec.value())));
  return {};
}

// Whether the profile holds a readable session (only then is the credential store touched on delete).
bool has_session(const AccountProfile& profile) {
  auto text = base::read_file_if_exists(profile.dir / "session.json");
  // A read error and a missing file both count as no session.
  if (!text || !*text) return false;
  auto v = base::json::parse(**text);
  return v && v->is_object();
}

}  // namespace

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_store_mutex);
  g_store = std::move(store);
}

ClientResult<void> write_file_synced(const fs::path& path, std::string_view bytes) {
  base::AtomicWriteOptions options;
  options.mode = 0600;
  OLVA_TRY_MAP(base::write_file_atomic(path, bytes, options), ClientError::io);
  return {};
}

ClientResult<CachedDeviceKey> load_device_key(const AccountProfile& profile) {
  auto& c = cache();
  // Held through the store and file reads, so concurrent loads don't repeat them. A store that
  // called back into this cache would deadlock.
  std::lock_guard lock(c.mutex);
  if (auto it = c.entries.find(profile.dir); it != c.entries.end() && it->second.key) return it->second;

  CachedDeviceKey result;
  bool found = false;
  if (auto entry = open_device_key_entry(profile)) {
    auto secret = entry->store->get(std::string(kDeviceKeyService), entry->user);
    // A store error, a missing entry and a secret of the wrong size all lead on to the file.
    if (secret && *secret) {
      std::string& s = **secret;
      if (s.size() == 32) {
        result.key = DeviceKey(s);
        result.source = DeviceKeySource::CredentialStore;
        found = true;
      }
      wipe(s);
    }
  }
  if (!found) {
    // A failed read, unlike a failed store lookup, is returned to the caller and leaves the cache
    // unchanged.
    auto text = OLVA_TRY_MAP(base::read_file_if_exists(key_file(profile)), ClientError::io);
    if (text && text->size() == 32) {
      result.key = DeviceKey(*text);
      result.source = DeviceKeySource::File;
    } else {
      result.source = DeviceKeySource::Absent;
    }
    if (text) wipe(*text);
  }
  // An absent key is remembered for its source only; the next load finds no key here and searches
  // again.
  c.entries[profile.dir] = result;
  return result;
}

DeviceKeySource device_key_location(const AccountProfile& profile) {
  auto& c = cache();
  {
    std::lock_guard lock(c.mutex);
    if (auto it = c.entries.find(profile.dir); it != c.entries.end()) return it->second.source;
  }
  (void)load_device_key(profile);
  std::lock_guard lock(c.mutex);
  if (auto it = c.entries.find(profile.dir); it != c.entries.end()) return it->second.source;
  return DeviceKeySource::Absent;
}

ClientResult<void> forget_cached_device_key(const AccountProfile& profile) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  // Resetting runs the key's destructor, which wipes it.
  if (auto it = c.entries.find(profile.dir); it != c.entries.end()) it->second.key.reset();
  return {};
}

ClientResult<DeviceKeySource> store_device_key(const AccountProfile& profile, const DeviceKey& key) {
  // Done first, so that a failure further on can't leave the old key being served from memory.
  OLVA_TRY(forget_cached_device_key(profile));
  if (auto entry = open_device_key_entry(profile)) {
    if (entry->store->set(std::string(kDeviceKeyService), entry->user, key.view())) {
      // The file goes only once the store has accepted the key, so a refused write doesn't cost
      // the existing copy.
      OLVA_TRY(remove_key_file(profile));
      remember_device_key(profile, CachedDeviceKey{key, DeviceKeySource::CredentialStore});
      return DeviceKeySource::CredentialStore;
    }
  }
  OLVA_TRY(write_file_synced(key_file(profile), key.view()));
  OLVA_TRY(forget_cached_device_key(profile));
  remember_device_key(profile, CachedDeviceKey{key, DeviceKeySource::File});
  return DeviceKeySource::File;
}

ClientResult<void> delete_device_key(const AccountProfile& profile) {
  OLVA_TRY(forget_cached_device_key(profile));
  if (has_session(profile)) {
    if (auto entry = open_device_key_entry(profile)) {
      // This tests for an error, not for the bool inside: a store that had no entry counts as
      // success. An error returns before the file is touched.
      if (!entry->store->remove(std::string(kDeviceKeyService), entry->user))
        return fail(ClientError::api(500, "Could not remove this device's saved key. Try removing the account again."));
    }
  }
  OLVA_TRY(remove_key_file(profile));
  OLVA_TRY(forget_cached_device_key(profile));
  remember_device_key(profile, CachedDeviceKey{std::nullopt, DeviceKeySource::Absent});
  return {};
}

}  // namespace olva::client
