/*
 * Checks how defaults and stored choices combine into cells, and which typed choices resolve to a
 * cell or to a message.
 */
#include "client/notification_vocabulary.h"

#include <gtest/gtest.h>

namespace olva::client {
namespace {

using K = NotificationKind;
using C = NotificationChannel;

// Finds a cell by its row label. A missing cell records a test failure before returning false, so
// EXPECT_FALSE cannot pass merely because the cell is absent.
bool cell(const NotificationVocabulary& v, std::string_view row, C channel) {
  for (const auto& r : v.rows)
    if (r.label == row)
      for (const auto& [on, c] : r.cells)
        if (c == channel) return on;
  ADD_FAILURE() << row << " has no such cell";
  return false;
}

TEST(NotificationVocabulary, DefaultsAndStoredChoices) {
  auto fresh = notification_vocabulary({});
  ASSERT_EQ(fresh.rows.size(), 6u);
  EXPECT_FALSE(cell(fresh, "Reminders", C::email));
  EXPECT_TRUE(cell(fresh, "Access requests", C::email));
  EXPECT_TRUE(cell(fresh, "Agents", C::phone));
  // The channel list is ordered desktop, phone, email, which puts the phone at index 1.
  EXPECT_EQ(fresh.channels[1].hint, "Android battery saving may delay notifications.");

  // Two of the three agent kinds are off for the phone and the third is left unset. The account
  // deletion entry is there to be ignored.
  std::vector<StoredChoice> two_off = {{K::AgentFinished, C::phone, false}, {K::AgentNeedsYou, C::phone, false},
                                       {K::AccountDeletion, C::phone, false}, {K::Reminder, C::email, true},
                                       {K::Reminder, C::email, false}};
  auto v = notification_vocabulary(two_off);
  EXPECT_TRUE(cell(v, "Agents", C::phone));
  EXPECT_TRUE(cell(v, "Account deletion", C::phone));
  EXPECT_TRUE(cell(v, "Reminders", C::email));  // the first of two stored choices counts
  // The third agent kind completes the set, and only now does the shared cell turn off.
  two_off.push_back({K::AgentMessage, C::phone, false});
  EXPECT_FALSE(cell(notification_vocabulary(two_off), "Agents", C::phone));
}

TEST(NotificationVocabulary, ParsingTypedChoices) {
  auto v = notification_vocabulary({});
  auto agents = parse_notification_choice("agents:phone", v);
  ASSERT_TRUE(agents);
  EXPECT_EQ(agents->first, K::AgentFinished);
  EXPECT_EQ(agents->second, C::phone);
  // Typed names are case-sensitive, and the message lists all rows in vocabulary order.
  EXPECT_EQ(parse_notification_choice("Agents:phone", v).error().message,
            "No kind called Agents. Choose one of agents, reminders, organization-invitations, device-approvals, "
            "access-requests, account-deletion");
  EXPECT_EQ(parse_notification_choice("reminders", v).error().message, "Write KIND:CHANNEL, for example agents:phone");
  EXPECT_EQ(parse_notification_choice("reminders:sms", v).error().message,
            "No channel called sms. Choose desktop, phone or email");
  // Both halves are valid names here; it is the pair that has no cell.
  EXPECT_EQ(parse_notification_choice("device-approvals:email", v).error().message,
            "Device approvals has no email notifications");
}

}  // namespace
}  // namespace olva::client
