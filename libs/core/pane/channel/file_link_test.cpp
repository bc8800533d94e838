/*
 * Checks file links in two stages: first the pure text reading of a link into a path, driven by a
 * table, then the resolving of such paths against real files in a temporary folder. The second
 * stage also compares the batch form, which drops reasons, with the single form, which reports
 * them.
 */
#include "core/pane/channel/file_link.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp.h"

namespace olva::core::pane {
namespace {

TEST(FileLink, ReadsTheLocalPathALinkNames) {
  struct Case {
    const char* link;
    const char* want;  // the path, or "!" and the message
  } cases[] = {
      {"/notes/a.md", "/notes/a.md"},
      {"notes/a%20b.md#Intro", "notes/a b.md"},
      {"~/x", "~/x"},
      {"C:\\notes\\a.md", "C:\\notes\\a.md"},  // a drive letter, not a scheme
      {"c:/notes/a.md", "c:/notes/a.md"},
      {"file:///tmp/a%20b.md", "/tmp/a b.md"},
      {"FILE://LocalHost/tmp/x?q=1#frag", "/tmp/x"},
      {"file:/tmp/./a/../b/", "/tmp/b/"},
      {"file:///tmp/%2e%2E/etc", "/etc"},
      {"file:///a/..", "/"},
      {"file://\\tmp\\x", "/tmp/x"},  // backslashes are slashes: no host
      {"file:\\\\localhost\\tmp\\x", "/tmp/x"},
      {"file://server/share/x", "!This file link does not name a local path"},
      {"https://example.test/a.md", "!This file link does not name a local path"},
      {"mailto:a@b", "!This file link does not name a local path"},
      {"a%ff.md", "!This file link is not valid UTF-8"},
      {"with space:x", "with space:x"},  // no scheme has a space
  };
  for (const auto& c : cases) {
    auto got = read_file_link(c.link);
    // A failure is turned into "!" plus its message, so one comparison covers both outcomes and a
    // path can't pass for an error.
    EXPECT_EQ(got ? *got : "!" + got.error().message, c.want) << c.link;
  }
}

TEST(FileLink, ResolvesOnThisMachine) {
  base::testing::TempDir dir;
  auto file = dir.path() / "a b.md";
  std::ofstream(file) << "x";
  // The temporary folder may itself lie behind a symbolic link, so the expected path is made
  // canonical too.
  const std::string real = std::filesystem::canonical(file).string();
  auto resolved = resolve_each_file_link({"file://" + dir.path().string() + "/a%20b.md", dir.path().string() + "/nothing",
                                          dir.path().string() + "/a b.md", "https://example.test/"});
  // Failed links keep their place: four links give four results, with positions 1 and 3 empty.
  ASSERT_EQ(resolved.size(), 4u);
  EXPECT_EQ(resolved[0], real);
  EXPECT_FALSE(resolved[1]);
  EXPECT_EQ(resolved[2], real);
  EXPECT_FALSE(resolved[3]);
  EXPECT_EQ(resolve_file_link_path(dir.path().string() + "/nothing").error().message,
            "Could not open " + dir.path().string() + "/nothing: No such file or directory");
  // The device exists, so this reaches the check of its type rather than the failure to open.
  EXPECT_EQ(resolve_file_link_path("/dev/null").error().message, "/dev/null is not a file or folder");
}

}  // namespace
}  // namespace olva::core::pane
