#include "cli/install_path.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace olva::cli {
namespace {

TEST(InstallPath, AppendsOnlyMissingFoldersBehindExistingOnes) {
  const std::vector<std::filesystem::path> folders = {"/h/.local/bin", "/h/.local/share/olva/node/bin", "/h/.local/bin"};
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> want;  // nullopt: PATH is left alone
  };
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
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_BIN_HOME", "/opt/bin", 1);
  ::setenv("XDG_DATA_HOME", "", 1);
  auto folders = install_folder_candidates();
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], "/opt/bin");
  EXPECT_EQ(folders[1], "/home/u/.local/share/olva/node/bin");
  EXPECT_EQ(folders[2], "/home/u/.local/bin");
  ::unsetenv("XDG_BIN_HOME");

  ::setenv("OLVA_RELAY", "", 1);
  EXPECT_FALSE(relay_setting());
  ::setenv("OLVA_RELAY", "box", 1);
  EXPECT_EQ(relay_setting(), "box");
  ::unsetenv("OLVA_RELAY");
}

}  // namespace
}  // namespace olva::cli
