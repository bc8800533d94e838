/*
 * Exercises registrations from JSON text through stored files to the health list. The storing and
 * health tests point OLVA_HOME at a temporary directory first, because the folder functions
 * resolve their paths from it. Status files are written by the tests themselves, in the place
 * where a publisher would keep them, so no publisher process runs. Time is passed in as a fixed
 * number, which makes the silence limit testable to the microsecond.
 */
#include "client/notification_registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/fs.h"
#include "base/sha256.h"
#include "base/testing/temp.h"
#include "client/notification_source.h"

namespace olva::client {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// The token contains a double quote so that the JSON tests also cover escaping, and the defaults
// let a test vary just the account or the socket.
Registration sample(std::string account = "acc-1", std::string socket = "/run/wx.sock") {
  return {std::string(64, 'a'), "https://api.example", std::move(account), "tok\"en", std::move(socket)};
}

TEST(NotificationRegistration, WritesCompactJsonAndReadsItBack) {
  auto json = registration_json(sample());
  ASSERT_TRUE(json) << json.error().message;
  // The exact text pins the field order and the absence of white space, not merely that the values
  // survive.
  EXPECT_EQ(*json, "{\"source\":\"" + std::string(64, 'a') +
                       "\",\"server\":\"https://api.example\",\"account\":\"acc-1\",\"token\":\"tok\\\"en\","
                       "\"socket\":\"/run/wx.sock\"}");
  // White space after the object is accepted; the next case shows that any other character is not.
  auto back = read_registration(*json + " \n");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->token, "tok\"en");
  EXPECT_EQ(back->socket, "/run/wx.sock");

  auto trailing = read_registration(*json + "x");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().message.find("trailing characters"), std::string::npos) << trailing.error().message;
  // An object that lacks the other fields is refused rather than filled with empty strings.
  EXPECT_FALSE(read_registration("{\"source\":\"a\"}"));

  // The byte 0xff can never occur in UTF-8, so this socket path cannot be written as JSON text.
  auto bad = registration_json(sample("acc-1", "/run/\xff.sock"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

TEST(NotificationRegistration, StoresOnePrivateFilePerServerAccountAndSocket) {
  TempDir dir{"olva-registration"};
  // This must be set before the first store, or the files would go under the real home folder.
  ScopedEnv home("OLVA_HOME", dir.path().string());
  auto first = store_registration(sample("acc-1"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->parent_path(), notification_source_folder("/run/wx.sock"));
  EXPECT_EQ(first->filename().string(), base::sha256_hex("https://api.example:acc-1") + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions, here read and write
  // for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(first->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Installing again replaces the file; another account or socket gets its own.
  Registration newer = sample("acc-1");
  // The token is not part of the file name, so changing it keeps the path and only the content
  // differs.
  newer.token = "newer";
  EXPECT_EQ(store_registration(newer).value_or(fs::path{}), *first);
  EXPECT_EQ(read_registration(base::read_file(*first).value_or(""))->token, "newer");
  auto second = store_registration(sample("acc-2"));
  auto other_socket = store_registration(sample("acc-1", "/run/other.sock"));
  ASSERT_TRUE(second && other_socket);
  // The account changes the file name and the socket changes the folder, so acc-2 is a neighbour
  // of acc-1 while the other socket's file lives elsewhere.
  EXPECT_EQ(second->parent_path(), first->parent_path());
  EXPECT_NE(*second, *first);
  EXPECT_NE(other_socket->parent_path(), first->parent_path());
  // A server written with a trailing slash is another file: no normalising.
  Registration slash = sample("acc-1");
  slash.server += "/";
  EXPECT_NE(registration_file(slash), *first);
}

TEST(NotificationRegistration, SiblingFilesReplaceOrAddTheExtension) {
  EXPECT_EQ(publisher_sibling("/n/abc.json", "lock"), fs::path("/n/abc.lock"));
  EXPECT_EQ(publisher_sibling("/n/abc.json", "status"), fs::path("/n/abc.status"));
  // A path without an extension gains one, and the dot is supplied although the argument has none.
  EXPECT_EQ(publisher_sibling("/n/abc", "lock"), fs::path("/n/abc.lock"));
}

TEST(NotificationRegistration, HealthJudgesEachPublishersStatus) {
  TempDir dir{"olva-health"};
  ScopedEnv home("OLVA_HOME", dir.path().string());
  const std::int64_t now = 1'000'000'000'000;
  // Nothing has created the session folder yet, and that counts as an empty list, not as a
  // failure.
  auto none = read_publisher_health("/run/wx.sock", now);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());

  struct Case {
    const char* account;
    std::optional<std::string> status;  // the status file's text; none: no file
    std::optional<std::string> error;
  };
  // These two sit on either side of the silence limit: an age of exactly 30,000,000 microseconds
  // is stale and one microsecond less is fresh.
  const std::string stale = std::to_string(now - 30'000'000);
  const std::string fresh = std::to_string(now - 29'999'999);
  const std::vector<Case> cases{
      {"a-fresh", "{\"error\":null,\"checked_at\":" + fresh + "}", std::nullopt},
      {"b-failing", "{\"error\":\"Notification report timed out\",\"checked_at\":" + fresh + "}",
       "Notification report timed out"},
      {"c-stale", "{\"error\":null,\"checked_at\":" + stale + "}", "The phone notification service is not responding"},
      {"d-missing", std::nullopt, "No phone notification status: "},
      {"e-garbled", "{\"checked_at\":", "No phone notification status: "},
  };
  // The listing follows the hashed file names, not the order of the cases, so results are matched
  // by account. The pointers stay valid because the vector of cases is const.
  std::map<std::string, const Case*> by_account;
  for (const Case& c : cases) {
    auto file = store_registration(sample(c.account));
    ASSERT_TRUE(file) << file.error().message;
    if (c.status) ASSERT_TRUE(base::write_file_atomic(publisher_sibling(*file, "status"), *c.status));
    by_account[c.account] = &c;
  }
  auto health = read_publisher_health("/run/wx.sock", now);
  ASSERT_TRUE(health) << health.error().message;
  ASSERT_EQ(health->size(), cases.size());
  for (const Health& h : *health) {
    SCOPED_TRACE(h.account);
    const Case& c = *by_account.at(h.account);
    EXPECT_EQ(h.server, "https://api.example");
    // An expected text ending in ": " is treated as a prefix, since the reason after it comes from
    // the file or JSON reader; the size check requires that some reason follows.
    if (!c.error) {
      EXPECT_FALSE(h.error);
    } else if (c.error->ends_with(": ")) {
      ASSERT_TRUE(h.error);
      EXPECT_TRUE(h.error->starts_with(*c.error)) << *h.error;
      EXPECT_GT(h.error->size(), c.error->size());
    } else {
      EXPECT_EQ(h.error, c.error);
    }
  }
  EXPECT_EQ(base::json::write(Health{"a", "s", std::nullopt}), "{\"account\":\"a\",\"server\":\"s\",\"error\":null}");

  // A registration that cannot be read ends the listing.
  ASSERT_TRUE(base::write_file_atomic(notification_source_folder("/run/wx.sock") / "broken.json", "{"));
  // The five good registrations are still in the folder, yet one broken file makes the call return
  // an error instead of a partial list.
  EXPECT_FALSE(read_publisher_health("/run/wx.sock", now));
}

}  // namespace
}  // namespace olva::client
