/*
 * Checks the newer-than-build comparison over well-formed and broken version texts, and the parser
 * once directly.
 */
#include <gtest/gtest.h>

#include "core/pane/channel/version_check.h"

namespace olva::core::pane {
namespace {

TEST(VersionCheck, NewerThanThisBuild) {
  // The first and fifth rows hold only for a build at 0.1.124, so this table has to move along
  // with the build's version.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.1.125", true},         {"v0.2.0", true},   {"1.0.0-beta", true}, {" vv0.1.200 \n", true},
      {"0.1.124", false},        {"0.1.123", false}, {"0.1.124+build", false}, {"0.0.999", false},
      {"not a version", false},  {"", false},        {"1.2", false},       {"1.2.3.4", false},
      {"1..3", false},           {"-1.0.0", false},  {"99999999999999999999.0.0", false},
  };
  for (const auto& [text, newer] : cases) EXPECT_EQ(is_newer_than_build(text), newer) << text;
  EXPECT_EQ(parse_version_text("v10.20.30-rc1"), (VersionNumbers{10, 20, 30}));
}

}  // namespace
}  // namespace olva::core::pane
