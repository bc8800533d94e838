/*
 * Draws 256 identifiers from new_uuid_v4 and checks the form of each one, then, across the whole
 * run, that they are distinct and that their variant digits are valid and vary.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace olva::base {
namespace {

TEST(Uuid, FreshVersionFourInTheHyphenatedLowerCaseForm) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 256; ++i) {
    auto id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t j = 0; j < id.size(); ++j) {
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        ASSERT_EQ(id[j], '-') << id;
      } else {
        ASSERT_TRUE((id[j] >= '0' && id[j] <= '9') || (id[j] >= 'a' && id[j] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // The variant's top two bits are 10, so this digit can be 8, 9, a or b.
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 256u);
  for (char v : variants) EXPECT_NE(std::string("89ab").find(v), std::string::npos) << v;
  EXPECT_GT(variants.size(), 1u);  // the two low variant bits are random
}

}  // namespace
}  // namespace olva::base
