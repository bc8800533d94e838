/*
 * Exercises the device key functions against a fake credential store and real files in a temporary
 * directory. The fixture installs the store for each test and takes it out afterwards, because it
 * is process-wide. The cache is process-wide too, so tests that change the store or the file
 * directly first call forget_cached_device_key(), or the next load could answer from memory. Keys
 * are 32 copies of one letter, which shows where a loaded key came from.
 */
#include "client/device_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/fs.h"
#include "base/testing/temp.h"
#include "client/test_support/service_peer.h"

namespace olva::client {
namespace {

// An in-memory credential store whose writes can be made to fail.
class FakeStore : public CredentialStore {
 public:
  // Keyed "service|user", the form that entry() builds.
  std::map<std::string, std::string> secrets;
  bool fail_set = false;
  bool fail_remove = false;
  // Counts lookups, so a test can tell a cached answer from a fresh one.
  int gets = 0;

  base::Result<std::optional<std::string>> get(const std::string& service, const std::string& user) override {
    ++gets;
    auto it = secrets.find(service + "|" + user);
    // A missing entry is a success holding nullopt; returning an error here would blur the two.
    if (it == secrets.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Result<void> set(const std::string& service, const std::string& user, std::string_view s) override {
    if (fail_set) return base::fail(base::ErrorKind::unavailable, "store locked");
    secrets[service + "|" + user] = std::string(s);
    return {};
  }
  base::Result<bool> remove(const std::string& service, const std::string& user) override {
    if (fail_remove) return base::fail(base::ErrorKind::unavailable, "store locked");
    return secrets.erase(service + "|" + user) > 0;
  }
};

class DeviceKeyTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  base::testing::ScopedEnv keystore_setting{"OLVA_KEYSTORE", std::nullopt};
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  AccountProfile profile{tmp.path() / "accounts" / "a", false};
  DeviceKey key{std::string(32, 'k')};
  DeviceKey other{std::string(32, 'o')};

  void SetUp() override {
    set_credential_store(store);
    ASSERT_TRUE(base::create_dirs(profile.dir, 0700));
  }
  // The global would otherwise keep this test's store in use for whatever runs next.
  void TearDown() override { set_credential_store(nullptr); }
  std::string entry() const { return std::string(kDeviceKeyService) + "|" + profile.dir.string(); }
  void write_key_file(std::string bytes) { ASSERT_TRUE(write_file_synced(profile.dir / "device.key", bytes)); }
};

TEST_F(DeviceKeyTest, StoreGoesToTheCredentialStoreAndRemovesTheFile) {
  // An older key in the file, with different bytes, must be gone once the store holds the new one.
  write_key_file(std::string(32, 'f'));
  ASSERT_EQ(store_device_key(profile, key).value(), DeviceKeySource::CredentialStore);
  EXPECT_EQ(store->secrets[entry()], std::string(32, 'k'));
  EXPECT_FALSE(std::filesystem::exists(profile.dir / "device.key"));
  // Answered from the entry that store_device_key() left in the cache, so this checks what was
  // remembered and not the store itself.
  auto loaded = load_device_key(profile).value();
  EXPECT_EQ(loaded.source, DeviceKeySource::CredentialStore);
  EXPECT_EQ(*loaded.key, key);
}

TEST_F(DeviceKeyTest, FailedStoreFallsBackToAPrivateFile) {
  store->fail_set = true;
  ASSERT_EQ(store_device_key(profile, key).value(), DeviceKeySource::File);
  struct stat st{};
  ASSERT_EQ(::stat((profile.dir / "device.key").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::read_file(profile.dir / "device.key").value(), std::string(32, 'k'));
}

TEST_F(DeviceKeyTest, KeystoreOffInAnyCaseKeepsTheKeyInTheFile) {
  for (const char* off : {"off", "OFF", "oFf"}) {
    base::testing::ScopedEnv keystore("OLVA_KEYSTORE", off);
    ASSERT_EQ(store_device_key(profile, key).value(), DeviceKeySource::File) << off;
  }
  // Near misses must not switch the store off: "of" and "offf" fail the check for exactly three
  // characters.
  for (const char* on : {"of", "offf", "0", ""}) {
    base::testing::ScopedEnv keystore("OLVA_KEYSTORE", on);
    ASSERT_EQ(store_device_key(profile, key).value(), DeviceKeySource::CredentialStore) << on;
  }
  // Same directory and a working store, so file_only alone sends the key to the file.
  AccountProfile file_only{profile.dir, true};
  EXPECT_EQ(store_device_key(file_only, key).value(), DeviceKeySource::File);
}

TEST_F(DeviceKeyTest, LoadPrefersAValidStoreSecretOverTheFile) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> file;
    DeviceKeySource source;
    // The letter the expected key is filled with, or nullopt when no key should be found.
    std::optional<char> byte;
  };
  // A 31-byte secret is passed over for the valid file, giving 'f'. A 33-byte file isn't cut down
  // to size but counts as absent.
  const Case cases[] = {
      {std::string(32, 's'), std::string(32, 'f'), DeviceKeySource::CredentialStore, 's'},
      {std::string(31, 's'), std::string(32, 'f'), DeviceKeySource::File, 'f'},
      {std::nullopt, std::string(33, 'f'), DeviceKeySource::Absent, std::nullopt},
      {std::nullopt, std::nullopt, DeviceKeySource::Absent, std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this, the 's' key found in the first case would answer the second from memory.
    ASSERT_TRUE(forget_cached_device_key(profile));
    store->secrets.clear();
    // Clears what the previous case left, since a case with no file writes nothing.
    std::filesystem::remove(profile.dir / "device.key");
    if (c.stored) store->secrets[entry()] = *c.stored;
    if (c.file) write_key_file(*c.file);
    auto loaded = load_device_key(profile);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->source, c.source);
    ASSERT_EQ(loaded->key.has_value(), c.byte.has_value());
    if (c.byte) {
      EXPECT_EQ(loaded->key->view(), std::string(32, *c.byte));
    }
  }
}

TEST_F(DeviceKeyTest, CacheServesAFoundKeyAndRetriesAMissingOne) {
  store->secrets[entry()] = std::string(32, 's');
  ASSERT_TRUE(forget_cached_device_key(profile));
  ASSERT_TRUE(load_device_key(profile)->key);
  // Taken after the first load, so an equal count later proves that the second one did not ask the
  // store.
  int gets = store->gets;
  ASSERT_TRUE(load_device_key(profile)->key);
  EXPECT_EQ(store->gets, gets);  // served from memory

  ASSERT_TRUE(forget_cached_device_key(profile));
  // Forgetting cleared the key alone, so the source is answered without a new lookup.
  EXPECT_EQ(device_key_location(profile), DeviceKeySource::CredentialStore);  // source kept
  store->secrets.clear();
  // With the key forgotten, the load searches again and finds neither a secret nor a file.
  EXPECT_EQ(load_device_key(profile)->source, DeviceKeySource::Absent);
  store->secrets[entry()] = std::string(32, 's');
  // The Absent entry just cached holds no key, so it doesn't hide the secret that has appeared
  // since.
  EXPECT_EQ(load_device_key(profile)->source, DeviceKeySource::CredentialStore);  // absent is retried
}

TEST_F(DeviceKeyTest, DeleteTouchesTheStoreOnlyWithASession) {
  store->secrets[entry()] = std::string(32, 's');
  write_key_file(std::string(32, 'f'));
  // There is no session.json yet, so the file is deleted while the store's entry stays.
  ASSERT_TRUE(delete_device_key(profile));
  EXPECT_FALSE(std::filesystem::exists(profile.dir / "device.key"));
  EXPECT_EQ(store->secrets.count(entry()), 1u);
  // Comes from the cache, where the delete recorded Absent, although the store still holds a
  // secret.
  EXPECT_EQ(device_key_location(profile), DeviceKeySource::Absent);

  // Any JSON object counts as a session; its fields aren't examined.
  ASSERT_TRUE(write_file_synced(profile.dir / "session.json", R"({"token":"t"})"));
  store->fail_remove = true;
  auto refused = delete_device_key(profile);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 500);
  EXPECT_EQ(refused.error().describe(), "Could not remove this device's saved key. Try removing the account again.");
  store->fail_remove = false;
  // device.key is already gone by now, and removing it again still succeeds.
  ASSERT_TRUE(delete_device_key(profile));
  EXPECT_EQ(store->secrets.count(entry()), 0u);
}

}  // namespace
}  // namespace olva::client
