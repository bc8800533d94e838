/*
 * Checks fresh numbering, reuse by key and the parsing of numbers, with the pair "web" and "db"
 * throughout.
 */
#include "client/credential_name.h"

#include <gtest/gtest.h>

namespace olva::client {
namespace {

TEST(CredentialName, FreshNamesSkipWhatIsTaken) {
  EXPECT_EQ(choose_credential_name({}, nullptr, "web", "db", std::nullopt, false), "web-db");
  // "web-db" is declared and "web-db-2" reserved, so counting stops at 3.
  ExistingCredentials existing{{}, {"web-db-2"}};
  EXPECT_EQ(choose_credential_name({"web-db"}, &existing, "web", "db", std::nullopt, false), "web-db-3");
  // The key differs from the one asked for, so this credential blocks its name instead of being
  // reused.
  existing.credentials = {{"web-db", "other purpose"}};
  EXPECT_EQ(choose_credential_name({}, &existing, "web", "db", std::string("db password"), false), "web-db-3");
}

TEST(CredentialName, EarlierCredentialForThePurposeIsReused) {
  ExistingCredentials existing{{{"web-db-4", "k"}}, {}};
  for (bool latest : {true, false})
    EXPECT_EQ(choose_credential_name({}, &existing, "web", "db", std::string("k"), latest), "web-db-4");
  // The last two share the key but carry no number, so neither can be reused.
  existing.credentials = {{"web-db", "k"}, {"web-db-3", "k"}, {"web-db-x", "k"}, {"web-db-", "k"}};
  EXPECT_EQ(choose_credential_name({}, &existing, "web", "db", std::string("k"), true), "web-db-3");
  EXPECT_EQ(choose_credential_name({}, &existing, "web", "db", std::string("k"), false), "web-db");
  // Declared names are never handed back.
  EXPECT_EQ(choose_credential_name({"web-db", "web-db-3"}, &existing, "web", "db", std::string("k"), true), "web-db-2");
  EXPECT_EQ(name_number("web-db-007", "web", "db"), 7u);
  // The digits exceed 32 bits.
  EXPECT_FALSE(name_number("web-db-99999999999", "web", "db"));
}

}  // namespace
}  // namespace olva::client
