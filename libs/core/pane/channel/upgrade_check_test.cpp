/*
 * Fills a temporary folder tree with small scripts of chosen modes and runs the executable check
 * over paths into it, matching each refusal by a fragment of its message.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp.h"
#include "core/pane/channel/upgrade_check.h"

namespace olva::core::pane {
namespace {

namespace fs = std::filesystem;

// The check stops at its first refusal, so each case has to pass all the checks that come before
// the one it names.
TEST(UpgradeCheck, OnlyOurOwnExecutablesInsideTheInstallFolders) {
  base::testing::TempDir temp("pane-upgrade");
  const fs::path& dir = temp.path();
  fs::path bin = dir / "bin";
  fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(bin);
  fs::create_directories(elsewhere);
  // The mode is set once the file exists, because the umask applies at creation and could strip
  // the write bits that 0777 needs.
  auto make = [](const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  };
  make(bin / "olva", 0755);
  make(bin / "shared", 0777);
  make(bin / "plain", 0644);
  make(elsewhere / "olva", 0755);
  fs::create_symlink(elsewhere / "olva", bin / "link-out");
  std::vector<fs::path> folders{bin};

  struct Case {
    fs::path path;
    const char* refusal;  // null: accepted
  } cases[] = {
      {bin / "olva", nullptr},
      {"bin/olva", "not an absolute path"},
      {bin / "missing", "does not exist"},
      {elsewhere / "olva", "not inside"},
      {bin / "link-out", "not inside"},  // a link out of the folder is judged by its target
      {bin / ".." / "elsewhere" / "olva", "not inside"},
      {bin / "shared", "others may change it"},
      {bin / "plain", "not executable"},
      {bin, "not inside"},
  };
  for (const auto& c : cases) {
    auto r = check_upgrade_executable(c.path, folders);
    if (!c.refusal) {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << (r ? "" : r.error().message);
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_NE(r.error().message.find(c.refusal), std::string::npos) << c.path << ": " << r.error().message;
    }
  }
  // Giving a file away needs root, so the owner check is tried only when the tests run as root;
  // owner 65534 then differs from the effective user 0.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((bin / "olva").c_str(), 65534, 65534), 0);
    auto r = check_upgrade_executable(bin / "olva", folders);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("belongs to another user"), std::string::npos);
  }
}

}  // namespace
}  // namespace olva::core::pane
