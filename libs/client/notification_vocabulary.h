#pragma once
// The vocabulary of notification choices as the console shows and parses them: channels, the kinds
// offered as rows, and each cell's state from the account's stored choices and the defaults.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "client/account_records.h"

namespace olva::client {

/// Where a notification is delivered.
enum class NotificationChannel { email, desktop, phone };

/// One entry of the channel list.
struct ChannelChoice {
  std::string label;
  std::optional<std::string> hint;
  NotificationChannel channel = NotificationChannel::desktop;
};

/// One stored choice of the account.
struct StoredChoice {
  NotificationKind kind = NotificationKind::AgentFinished;
  NotificationChannel channel = NotificationChannel::desktop;
  bool on = true;
};

/// The service's stored choices as the vocabulary takes them ("Mobile" is the phone).
std::vector<StoredChoice> stored_choices(const NotificationPreferences& preferences);

/// One row of the kind list with its offered cells.
struct KindRow {
  std::string label;
  NotificationKind kind = NotificationKind::AgentFinished;
  std::vector<std::pair<bool, NotificationChannel>> cells;  ///< (on, channel), in order
};

struct NotificationVocabulary {
  std::vector<ChannelChoice> channels;
  std::vector<KindRow> rows;
};

std::vector<ChannelChoice> channel_choices(const std::vector<NotificationChannel>& channels);
NotificationVocabulary notification_vocabulary(const std::vector<StoredChoice>& stored);

/// Reads "KIND:CHANNEL" (typed names: "agents:phone"); a message for a person when it names no cell.
base::Result<std::pair<NotificationKind, NotificationChannel>> parse_notification_choice(
    std::string_view typed, const NotificationVocabulary& vocabulary);

}  // namespace olva::client
