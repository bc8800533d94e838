#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/log/crash.h"

namespace olva::base::log {
namespace {

namespace fs = std::filesystem;

TEST(CrashRecordFile, ReadKeepsAGoodRecordAndDropsOneThatDoesNotParse) {
  std::string tmpl = (fs::temp_directory_path() / "olva-crashfile-XXXXXX").string();
  const fs::path home = ::mkdtemp(tmpl.data());
  const char* before = std::getenv("OLVA_HOME");
  std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("OLVA_HOME", home.c_str(), 1);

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

  std::ofstream(home / "crash.json") << R"({"at":1,"surface":"cli"})";
  EXPECT_FALSE(read_crash_record());
  EXPECT_FALSE(fs::exists(home / "crash.json"));

  if (saved) ::setenv("OLVA_HOME", saved->c_str(), 1);
  else ::unsetenv("OLVA_HOME");
  fs::remove_all(home);
}

}  // namespace
}  // namespace olva::base::log
