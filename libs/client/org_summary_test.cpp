/*
 * Pins the slug rules with exact strings, then the recognition of generated slugs, and last the
 * summary built from both. The summary test changes one membership and one person step by step, so
 * each block depends on the values left by the blocks before it.
 */
#include "client/org_summary.h"

#include <gtest/gtest.h>

namespace olva::client {
namespace {

TEST(Slugs, NamesAndAddressesBecomeSlugCharacters) {
  // The å and æ/ø spellings apply after lower-casing, the two inner spaces collapse into one '-',
  // and the dash left by "!!" is trimmed.
  EXPECT_EQ(slugify_name(" \u00c5se  \u00c6r\u00f8!! "), "ase-aero");
  EXPECT_EQ(slugify_name("--Hello, World--"), "hello-world");
  EXPECT_EQ(slugify_name("?!."), "");
  EXPECT_EQ(slugify_name(std::string(40, 'a')), std::string(32, 'a'));
  EXPECT_EQ(slugify_name(std::string(31, 'a') + " b"), std::string(31, 'a'));  // the cut leaves no '-'
  EXPECT_EQ(slug_from_email("Ada.Lovelace@example.test"), "ada-lovelace");
  // The underscore survives but is not a letter, so the prefix is added.
  EXPECT_EQ(slug_from_email("_x@y"), "u-_x");
  EXPECT_EQ(slug_from_email("42@y"), "u-42");
  EXPECT_EQ(slug_from_email(std::string(30, 'b') + "@y"), std::string(28, 'b'));
  EXPECT_EQ(default_organization_title(std::string("  Ada "), "x@y"), "Ada's organization");
  EXPECT_EQ(default_organization_title(std::string("   "), "grace.hopper@navy.test"), "grace-hopper's organization");
  // The apostrophe ends the first word, which makes the "s" after it the second one.
  EXPECT_EQ(alphanumeric_words("Ada's organization"), "AS");
  EXPECT_EQ(alphanumeric_words("acme"), "A");
  EXPECT_EQ(alphanumeric_words("---"), "?");
  EXPECT_EQ(alphanumeric_words("\u00e9cole normale"), "\u00c9N");
}

TEST(Slugs, GeneratedSlugOfTheAccountsOwnOrganization) {
  auto c = personal_slug_candidates(std::string("O'Brien"), "ob@x.test", "org-9F3a-77c1e2d4b5a6ff");
  EXPECT_EQ(c.base, "obrien");
  // The letters o, r, g and the dashes of the id are skipped, and the capital F stays as it is.
  EXPECT_EQ(c.hex, "9F3a77c1e2d4");
  EXPECT_TRUE(is_personal_slug_candidate(c, 5, std::string("obriens-org-9F3a7")));
  // For k = 6 the slug would have to end in 9F3a77, one digit more.
  EXPECT_FALSE(is_personal_slug_candidate(c, 6, std::string("obriens-org-9F3a7")));
  EXPECT_FALSE(is_personal_slug_candidate(c, 5, std::nullopt));
  // A long base is cut to 26 - k bytes before the suffix.
  auto l = personal_slug_candidates(std::nullopt, std::string(30, 'z') + "@x", "abcdef123456");
  // The 30 letters become 28 in slug_from_email and 14 after the cut for k = 12, so the whole slug
  // is 14 + 6 + 12 = 32 characters.
  EXPECT_TRUE(is_personal_slug_candidate(l, 12, std::string(14, 'z') + "s-org-abcdef123456"));
  EXPECT_EQ(personal_slug_candidates(std::string("42"), "a@b", "").base, "u-42");
}

TEST(OrgSummary, FromAMembership) {
  WhoAmI who;
  who.email = "ada@example.test";
  who.first_name = "  Ada  ";
  Membership m;
  m.org_id = "0a1b2c3d4e5f6789";
  m.slug = "acme";
  m.members = 5;
  auto s = org_summary_of_membership(m, who);
  EXPECT_EQ(s.id, m.org_id);
  EXPECT_EQ(s.name, "acme");
  EXPECT_EQ(s.initials, "A");
  EXPECT_EQ(s.slug, "acme");
  EXPECT_FALSE(s.alone);
  // The summary of a membership leaves the picture unset.
  EXPECT_FALSE(s.picture);

  m.slug.reset();
  m.admin = true;
  s = org_summary_of_membership(m, who);
  EXPECT_EQ(s.name, "Ada's organization");
  EXPECT_EQ(s.initials, "AS");
  EXPECT_FALSE(s.slug);
  EXPECT_TRUE(s.admin);
  who.first_name.reset();
  // Without a first name the title comes from the e-mail's slug, hence the small "a".
  EXPECT_EQ(org_summary_of_membership(m, who).name, "ada's organization");
  who.first_name = "Ada";

  // The account's own organization with its generated slug is named after its owner; initials
  // still come from the slug. Changed by hand, the slug is the name.
  m.is_default = true;
  // The suffix has 7 digits, so the match is found at k = 7, inside the range of 5 to 12.
  m.slug = "adas-org-0a1b2c3";
  s = org_summary_of_membership(m, who);
  EXPECT_EQ(s.name, "Ada's organization");
  EXPECT_EQ(s.initials, "AO");
  // Without the "s-org-" part no suffix length can match.
  m.slug = "adas-team";
  EXPECT_EQ(org_summary_of_membership(m, who).name, "adas-team");

  for (auto [members, alone] : {std::pair{0, true}, {1, true}, {2, false}}) {
    m.members = members;
    EXPECT_EQ(org_summary_of_membership(m, who).alone, alone) << members;
  }
}

}  // namespace
}  // namespace olva::client
