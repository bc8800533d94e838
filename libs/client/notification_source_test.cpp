/*
 * Follows one source from its first creation to later reads, then replaces the stored text by hand
 * to test the check on reading.
 */
#include "client/notification_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/testing/temp.h"

namespace olva::client {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;

TEST(NotificationSource, IsMadeOnceKeptPrivateAndCheckedWhenRead) {
  TempDir dir{"olva-source"};
  // The folder is resolved from OLVA_HOME, so this has to precede every call under test.
  ScopedEnv home("OLVA_HOME", dir.path().string());
  const fs::path folder = notification_source_folder("/run/wx.sock");
  // sha256("/run/wx.sock") names the folder.
  EXPECT_EQ(folder.parent_path(), dir.path() / "notifications");
  EXPECT_EQ(folder.filename().string().size(), 64u);
  auto first = notification_source("/run/wx.sock");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The second call must return the stored digits; a newly drawn value would differ.
  EXPECT_EQ(notification_source("/run/wx.sock").value_or(""), *first);
  // The fallback is the first source itself, so a failed call also makes this expectation fail.
  EXPECT_NE(notification_source("/run/other.sock").value_or(*first), *first);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "source").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(folder / "source.lock"));

  // The length is right but z is not a hexadecimal digit, which reaches the branch that reports an
  // error.
  ASSERT_TRUE(base::write_file_atomic(folder / "source", std::string(64, 'z')));
  auto invalid = notification_source("/run/wx.sock");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "Notification source is invalid");
  // Upper case passes the check and comes back unchanged.
  ASSERT_TRUE(base::write_file_atomic(folder / "source", std::string(64, 'A')));
  EXPECT_EQ(notification_source("/run/wx.sock").value_or(""), std::string(64, 'A'));
}

}  // namespace
}  // namespace olva::client
