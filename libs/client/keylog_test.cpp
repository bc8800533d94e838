/*
 * Runs the key log check against a test service that can append to, rewrite and truncate its log,
 * and against logs altered in memory. The fixture's client fetches from that service and its
 * profile lives in a temporary directory, so the tests read and plant the pin file directly. The
 * last test covers only how the records are read from JSON and needs no service.
 */
#include "client/keylog.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "client/api.h"
#include "client/test_support/service_peer.h"

namespace olva::client {
namespace {

using base::json::Object;
using test::ServicePeer;

class KeyLogTest : public ::testing::Test {
 protected:
  // Members are built in this order: the profile needs the directory's path and the client needs
  // the peer's address.
  test::TempDir tmp;
  AccountProfile profile{tmp.path(), true};
  ServicePeer peer;
  ApiClient client = [&] {
    ApiClient c = new_api_client(peer.base());
    c.token = "tok";
    return c;
  }();

  void append(int n) { peer.command(Object{{"cmd", "keylog_append"}, {"n", n}}); }
  std::string pin_text() { return base::read_file(tmp.path() / "keylog-pin.json").value(); }
};

TEST_F(KeyLogTest, PinFollowsAGrowingLogAndCatchesRewritesAndShrinking) {
  append(3);
  auto first = check_key_log(client, profile);
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_TRUE(std::holds_alternative<FirstLook>(*first));
  std::string pinned = pin_text();
  EXPECT_TRUE(pinned.starts_with("{\n  \"seq\": 3,\n  \"head\": [\n    ")) << pinned;
  EXPECT_TRUE(pinned.ends_with("\n  ]\n}")) << pinned;
  // Three line breaks lead into the array, one follows each of the 32 hash bytes and one follows
  // the closing bracket, 36 in all.
  EXPECT_EQ(std::count(pinned.begin(), pinned.end(), '\n'), 2 + 32 + 2);

  auto same = check_key_log(client, profile);
  ASSERT_TRUE(same);
  ASSERT_TRUE(std::holds_alternative<StillMatches>(*same));
  EXPECT_EQ(std::get<StillMatches>(*same).added, 0);

  append(2);
  auto grown = check_key_log(client, profile);
  ASSERT_TRUE(grown);
  ASSERT_TRUE(std::holds_alternative<StillMatches>(*grown));
  EXPECT_EQ(std::get<StillMatches>(*grown).pinned_seq, 3);
  EXPECT_EQ(std::get<StillMatches>(*grown).added, 2);
  EXPECT_TRUE(pin_text().starts_with("{\n  \"seq\": 5,"));

  // An old link changed and the later ones rebuilt on it: the service's own chain is whole, but it
  // no longer leads to what this machine saw. The pin stays, so the finding repeats.
  peer.command(Object{{"cmd", "keylog_rewrite"}, {"seq", 2}});
  std::string before = pin_text();
  for (int i = 0; i < 2; ++i) {
    auto rewritten = check_key_log(client, profile);
    ASSERT_TRUE(rewritten);
    ASSERT_TRUE(std::holds_alternative<Rewritten>(*rewritten));
    EXPECT_EQ(std::get<Rewritten>(*rewritten).reason, "key log: the log does not lead to the head this client saw before");
    EXPECT_EQ(std::get<Rewritten>(*rewritten).pinned_seq, 5);
    EXPECT_EQ(pin_text(), before);
  }

  // The log still holds the rewritten link 2, yet the result is Shrunk, because the length (4
  // against the pinned 5) is compared first.
  peer.command(Object{{"cmd", "keylog_truncate"}, {"seq", 4}});
  auto shrunk = check_key_log(client, profile);
  ASSERT_TRUE(shrunk);
  ASSERT_TRUE(std::holds_alternative<Shrunk>(*shrunk));
  EXPECT_EQ(std::get<Shrunk>(*shrunk).seq, 4);
  EXPECT_EQ(pin_text(), before);
}

TEST_F(KeyLogTest, BrokenChainsAndLyingHeads) {
  append(3);
  Log log = api_get<Log>(client, "/v1/keylog").value();

  Log gap = log;
  // The last link's prev_hash still fits, so only the step from seq 2 to 4 is wrong.
  gap.entries[2].seq = 4;
  auto r = judge_key_log(profile, gap);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().describe(), "the key history for the global log does not verify: key log: the log has a gap");

  Log unlinked = log;
  // One flipped bit stops the walk at the second link, before any pin is compared.
  unlinked.entries[1].prev_hash[0] ^= 1;
  r = judge_key_log(profile, unlinked);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().describe().ends_with("key log: an entry does not follow the one before it"));

  Log lying = log;
  // The entries stay whole and only the reported head differs, so this is a Rewritten standing
  // rather than an error, and no pin is written.
  lying.head[5] ^= 1;
  r = judge_key_log(profile, lying);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<Rewritten>(*r));
  EXPECT_EQ(std::get<Rewritten>(*r).reason, "the head the server reports is not the head its own entries produce");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "keylog-pin.json"));

  // Every link beyond the pin: nothing leads to the pinned head.
  ASSERT_TRUE(write_key_log_pin(profile, KeyLogPin{0, Bytes(32, 7)}));
  // No link has seq 0 or less, so the walk to the pin covers nothing and gives 32 zero bytes, not
  // the pinned sevens.
  r = judge_key_log(profile, log);
  ASSERT_TRUE(std::holds_alternative<Rewritten>(*r));

  // A log without entries walks to 32 zero bytes, which equals this head, so it counts as a first
  // look.
  Log empty{0, Bytes(32, 0), {}};
  std::filesystem::remove(tmp.path() / "keylog-pin.json");
  EXPECT_TRUE(std::holds_alternative<FirstLook>(judge_key_log(profile, empty).value()));
}

TEST_F(KeyLogTest, DamagedPinStopsTheCheck) {
  append(1);
  ASSERT_TRUE(write_file_synced(tmp.path() / "keylog-pin.json", "not json"));
  auto r = check_key_log(client, profile);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientErrorKind::Json);
  // The failed check leaves the damaged file as it was.
  EXPECT_EQ(pin_text(), "not json");

  // An unknown key is ignored, and reading does not check the length of the head.
  ASSERT_TRUE(write_file_synced(tmp.path() / "keylog-pin.json", R"({"seq":1,"head":[1,2],"extra":true})"));
  EXPECT_TRUE(read_key_log_pin(profile).value());
  // Text after the closing brace makes the whole pin unreadable.
  ASSERT_TRUE(write_file_synced(tmp.path() / "keylog-pin.json", R"({"seq":1,"head":[1,2]} x)"));
  EXPECT_FALSE(read_key_log_pin(profile));
}

TEST(KeyLogRecords, ReadingRules) {
  auto link = base::json::read<Link>(R"({"seq":1,"commitment":[1],"at":2,"prev_hash":[0]})");
  ASSERT_TRUE(link);
  EXPECT_FALSE(link->signature);
  // For the optional signature null reads the same as a missing key; for the required prev_hash
  // below it is an error.
  EXPECT_FALSE(base::json::read<Link>(R"({"seq":1,"commitment":[1],"at":2,"signature":null,"prev_hash":[0]})")->signature);
  EXPECT_FALSE(base::json::read<Link>(R"({"seq":1,"commitment":[1],"at":2,"prev_hash":null})"));

  // A record may also come as an array, its fields taken by position: seq 1, head [0], no entries.
  auto arr = base::json::read<Log>(R"([1,[0],[]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->seq, 1);
  auto short_arr = base::json::read<Log>(R"([1,[0]])");
  ASSERT_FALSE(short_arr);
  EXPECT_NE(short_arr.error().message.find("expected struct Log with 3 elements"), std::string::npos);
  // Bytes are read from an array of numbers, so a hex string is refused, and so is 256 below,
  // which does not fit a byte.
  EXPECT_FALSE(base::json::read<Log>(R"({"seq":1,"head":"00ff","entries":[]})"));
  EXPECT_FALSE(base::json::read<Log>(R"({"seq":1,"head":[256],"entries":[]})"));
  // Five of seven elements are given, and the error uses the wire name Entry, not the type's name.
  auto entry = base::json::read<KeyLogEntry>(R"([1,"a",[1],"fp",2])");
  ASSERT_FALSE(entry);
  EXPECT_NE(entry.error().message.find("struct Entry with 7 elements"), std::string::npos) << entry.error().message;
}

}  // namespace
}  // namespace olva::client
