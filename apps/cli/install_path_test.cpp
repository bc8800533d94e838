/*
 * Checks how missing folders are appended to a `PATH` value, and how the folder list and relay
 * setting follow the environment. The first test passes plain values to
 * `path_with_install_folders`; the second sets variables through `ScopedEnv` and reads them back
 * through the lookups.
 */
#include "cli/install_path.h"

#include <gtest/gtest.h>

#include "base/testing/temp.h"

namespace olva::cli {
namespace {

TEST(InstallPath, AppendsOnlyMissingFoldersBehindExistingOnes) {
  // The first and last folders are equal, as when `XDG_BIN_HOME` is unset, so the cases also prove
  // that a repeated candidate is added once.
  const std::vector<std::filesystem::path> folders = {"/h/.local/bin", "/h/.local/share/olva/node/bin", "/h/.local/bin"};
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> want;  // nullopt: PATH is left alone
  };
  // The last case differs from a candidate only by a trailing separator and must still count as
  // present.
  const Case cases[] = {
      {"/usr/bin:/bin", "/usr/bin:/bin:/h/.local/bin:/h/.local/share/olva/node/bin"},
      {"/h/.local/bin:/usr/bin", "/h/.local/bin:/usr/bin:/h/.local/share/olva/node/bin"},
      {std::nullopt, "/h/.local/bin:/h/.local/share/olva/node/bin"},
      {"/h/.local/share/olva/node/bin:/h/.local/bin", std::nullopt},
      {"/h/.local/bin/:/h/.local/share/olva/node/bin", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = path_with_install_folders(c.path, folders);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.path.value_or("(unset)");
  }
  // A folder that cannot stand in a PATH list leaves PATH as it was.
  EXPECT_FALSE(path_with_install_folders("/usr/bin", {"/odd:dir"}));
}

TEST(InstallPath, FoldersFollowTheEnvironment) {
  using base::testing::ScopedEnv;
  // The empty `XDG_DATA_HOME` must count as unset, so the data folder comes from `HOME`.
  ScopedEnv home("HOME", "/home/u"), bin("XDG_BIN_HOME", "/opt/bin"), data("XDG_DATA_HOME", "");
  auto folders = install_folder_candidates();
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], "/opt/bin");
  EXPECT_EQ(folders[1], "/home/u/.local/share/olva/node/bin");
  EXPECT_EQ(folders[2], "/home/u/.local/bin");

  {
    ScopedEnv relay("OLVA_RELAY", "");
    EXPECT_FALSE(relay_setting());
  }
  ScopedEnv relay("OLVA_RELAY", "box");
  EXPECT_EQ(relay_setting(), "box");
}

}  // namespace
}  // namespace olva::cli
