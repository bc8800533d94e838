/*
 * Covers the choice of a vault, with its refusals, and the pairing of typed values with fields
 * followed by the check for blanks. The vault cases share one view and differ in what can be
 * opened and what was asked for.
 */
#include "core/conversation/card_values.h"

#include <gtest/gtest.h>

namespace olva::core::conversation {
namespace {

TEST(ChooseVault, ByNameOrTheOnlyOneThatOpens) {
  VaultView view{{{"b", "Team"}, {"a", "Ops"}, {"c", "Private"}}, {}};
  struct Case {
    std::set<std::string> openable;
    std::optional<std::string> requested;
    std::string expected;
  };
  // The expected text is either the id chosen or the error message. The first case finds "Ops"
  // with nothing openable, as a name skips that test.
  for (const auto& c : std::vector<Case>{
           {{}, std::string("  ops "), "a"},
           {{}, std::string("Nope"), "There is no vault called Nope that you can see"},
           {{}, std::nullopt, "You cannot open any vault in this organization"},
           {{"c"}, std::nullopt, "c"},
           {{"b", "a"}, std::nullopt, "Name the vault: you can open Ops, Team"},
       }) {
    view.openable = c.openable;
    auto chosen = choose_vault(view, c.requested);
    EXPECT_EQ(chosen ? *chosen : chosen.error().message, c.expected);
  }
}

TEST(CardValues, PairedInOrderAndCheckedForAValue) {
  std::vector<CardField> fields{{"user", "User"}, {"token", "Token"}};
  auto few = pair_field_values(fields, {std::string("bob")});
  EXPECT_EQ(few.at("token"), "");
  EXPECT_EQ(check_required_values(fields, few), "Token needs a value.");
  // The third value has no field and is dropped, and the blank second one counts as missing.
  auto many = pair_field_values(fields, {std::string("bob"), std::string("   "), std::string("extra")});
  EXPECT_EQ(many.size(), 2u);
  EXPECT_EQ(check_required_values(fields, many), "Token needs a value.");
  // An empty map fails at the first field, in field order.
  EXPECT_EQ(check_required_values(fields, {}), "User needs a value.");
  EXPECT_FALSE(check_required_values(fields, pair_field_values(fields, {std::string("bob"), std::string("t")})));
}

}  // namespace
}  // namespace olva::core::conversation
