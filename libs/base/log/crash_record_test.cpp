/*
 * Takes the crash record through its life in a temporary home folder set by OLVA_HOME: absent,
 * written, read back, removed, then replaced by one that does not parse.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log/crash.h"
#include "base/testing/temp.h"

namespace olva::base::log {
namespace {

namespace fs = std::filesystem;

TEST(CrashRecordFile, ReadKeepsAGoodRecordAndDropsOneThatDoesNotParse) {
  base::testing::TempDir dir("olva-crashfile");
  const fs::path& home = dir.path();
  base::testing::ScopedEnv olva_home("OLVA_HOME", home.string());

  EXPECT_FALSE(read_crash_record());
  EXPECT_TRUE(remove_crash_record());  // nothing there is success

  CrashReport r;
  r.at = 5;
  r.surface = "cli";
  r.version = "0.1.124";
  r.message = "boom";
  r.backtrace = "0: main";
  ASSERT_TRUE(write_crash_record(home / "crash.json", r));
  auto got = read_crash_record();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message, "boom");
  EXPECT_FALSE(got->pid);
  EXPECT_TRUE(fs::exists(home / "crash.json"));
  EXPECT_TRUE(remove_crash_record());
  EXPECT_FALSE(fs::exists(home / "crash.json"));

  // Valid JSON that lacks required fields such as version and message counts as unparsable. The
  // temporary stream closes at the semicolon, so the text is in the file before the read.
  std::ofstream(home / "crash.json") << R"({"at":1,"surface":"cli"})";
  EXPECT_FALSE(read_crash_record());
  EXPECT_FALSE(fs::exists(home / "crash.json"));
}

}  // namespace
}  // namespace olva::base::log
