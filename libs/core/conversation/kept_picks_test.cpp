/*
 * Runs the kept-picks functions against a real temporary folder and checks both the bytes on disk
 * and the record parsed back from them. Each test builds its own Remembered, so no state passes
 * between tests, and the "home" folder under the temporary one is absent until something creates
 * it. The cases go from a first write through merging, unreadable input and per-folder accounts to
 * two threads updating one file.
 */
#include "core/conversation/kept_picks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/fs.h"
#include "base/testing/temp.h"

namespace olva::core::conversation {
namespace {

namespace fs = std::filesystem;

struct Remembered {
  // Must stay above `path`: members are initialised in declaration order, and the initialiser of
  // `path` reads `dir`.
  base::testing::TempDir dir{"olva-remembered"};
  fs::path path = dir.path() / "home" / "remembered.json";
  std::string text() const { return base::read_file(path).value(); }
  RememberedState state() const { return load_kept_picks(path).value(); }
};

TEST(KeptPicks, AnEmptyPickTouchesNothingAndAFirstPickMakesTheFile) {
  Remembered r;
  keep_pick(r.path, "claude", Picks{});
  // Even the parent folder is absent, which shows that an empty pick returns before the lock file
  // is made.
  EXPECT_FALSE(fs::exists(r.path.parent_path()));
  keep_pick(r.path, "claude", Picks{std::nullopt, std::string("plan"), std::nullopt});
  // The exact text pins the two-space indent, the absence of a trailing newline and the leaving
  // out of unset fields.
  EXPECT_EQ(r.text(), "{\n  \"picks\": {\n    \"claude\": {\n      \"mode\": \"plan\"\n    }\n  }\n}");
  EXPECT_TRUE(fs::exists(r.dir.path() / "home" / "remembered.lock"));
  // Nothing but the record and its lock stays in the folder.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(r.path.parent_path())) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, 2u);
}

TEST(KeptPicks, APickMergesIntoTheKeptOneAndTheSamePickWritesNothing) {
  Remembered r;
  keep_pick(r.path, "codex", Picks{ModelPick{"o3", "o4"}, std::string("ask"), std::nullopt});
  keep_pick(r.path, "codex", Picks{std::nullopt, std::nullopt, std::string("high")});
  auto kept = r.state().picks.at("codex");
  EXPECT_EQ(kept, (Picks{ModelPick{"o3", "o4"}, std::string("ask"), std::string("high")}));
  // Without the pause below, a rewrite could get the same timestamp as the first write and go
  // unnoticed.
  auto before = fs::last_write_time(r.path);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  keep_pick(r.path, "codex", Picks{std::nullopt, std::nullopt, std::string("high")});
  EXPECT_EQ(fs::last_write_time(r.path), before);
  // Ids differing in case are different agents.
  keep_pick(r.path, "Codex", Picks{std::nullopt, std::string("code"), std::nullopt});
  EXPECT_EQ(r.state().picks.size(), 2u);
  EXPECT_EQ(read_kept_pick(r.path, "codex"), kept);
  EXPECT_TRUE(read_kept_pick(r.path, "gemini").empty());
}

TEST(KeptPicks, AnUnreadableRecordIsLeftAsItWasAndUnknownFieldsAreDropped) {
  Remembered r;
  fs::create_directories(r.path.parent_path());
  std::ofstream(r.path) << "not json";
  // The load fails, so the pick is dropped and the file is not replaced by a fresh record.
  keep_pick(r.path, "claude", Picks{std::nullopt, std::string("plan"), std::nullopt});
  EXPECT_EQ(r.text(), "not json");
  std::ofstream(r.path, std::ios::trunc) << R"({"strange":1,"collapsed":["a"],"picks":{}})";
  keep_pick(r.path, "claude", Picks{std::nullopt, std::string("plan"), std::nullopt});
  EXPECT_EQ(r.text().find("strange"), std::string::npos);
  EXPECT_NE(r.text().find("\"collapsed\""), std::string::npos);
}

TEST(KeptPicks, TheAccountPickedPerFolder) {
  Remembered r;
  // Removing an entry that was never there changes nothing, so no file is written.
  keep_account_pick(r.path, "/w", "claude", std::nullopt);
  EXPECT_FALSE(fs::exists(r.path));
  keep_account_pick(r.path, "/w", "claude", std::string("work"));
  keep_account_pick(r.path, "/w", "codex", std::string("home"));
  EXPECT_EQ(r.state().accounts.at("/w").at("claude"), "work");
  keep_account_pick(r.path, "/w", "claude", std::string("other"));
  EXPECT_EQ(r.state().accounts.at("/w").at("claude"), "other");
  keep_account_pick(r.path, "/w", "claude", std::nullopt);
  keep_account_pick(r.path, "/w", "codex", std::nullopt);
  // The folder's last entry gone, the folder key goes too.
  EXPECT_TRUE(r.state().accounts.empty());
}

TEST(KeptPicks, TwoWritersAtOnceKeepBothPicks) {
  Remembered r;
  std::thread a([&] {
    // Every agent id is distinct, so 20 + 20 picks must survive; an update that read the record
    // outside the lock could overwrite the other thread's pick and leave fewer than 40.
    for (int i = 0; i < 20; ++i) keep_pick(r.path, "a" + std::to_string(i), Picks{std::nullopt, std::string("m"), std::nullopt});
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i) keep_pick(r.path, "b" + std::to_string(i), Picks{std::nullopt, std::string("m"), std::nullopt});
  });
  a.join();
  b.join();
  EXPECT_EQ(r.state().picks.size(), 40u);
}

}  // namespace
}  // namespace olva::core::conversation
