/*
 * Turns an account's stored choices into the rows and cells a console can show, and resolves typed
 * text back to one of those cells. The service's records are first mapped to plain kind, channel
 * and state entries; building the vocabulary then looks up each cell among them and falls back to
 * a default. Parsing works on the finished vocabulary, so it accepts just the combinations that
 * have a cell. Row labels serve both as display text and, through their typed form, as the names a
 * person enters, so rewording a label also changes the accepted input.
 */
#include "client/notification_vocabulary.h"

#include <cctype>

namespace olva::client {
namespace {

using K = NotificationKind;
using C = NotificationChannel;

std::string_view channel_label(C c) {
  switch (c) {
    case C::email: return "Email";
    case C::desktop: return "Desktop";
    case C::phone: return "Phone";
  }
  return "";
}

// Lowers the letters and turns spaces into hyphens, so "Device approvals" becomes
// "device-approvals". The cast to unsigned char is needed because tolower is undefined for
// negative values other than EOF.
std::string typed_name(std::string_view label) {
  std::string out;
  for (char c : label) out.push_back(c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// The earliest match wins when a kind and channel are stored twice. No match gives nullopt, which
// callers must keep apart from a stored false.
std::optional<bool> first_stored(const std::vector<StoredChoice>& stored, K kind, C channel) {
  for (const StoredChoice& s : stored)
    if (s.kind == kind && s.channel == channel) return s.on;
  return std::nullopt;
}

}  // namespace

std::vector<StoredChoice> stored_choices(const NotificationPreferences& preferences) {
  std::vector<StoredChoice> out;
  for (const Chosen& c : preferences.changed) {
    // Whatever is neither Email nor Desktop ends up as phone.
    C channel = c.delivery == NotificationDelivery::Email     ? C::email
                : c.delivery == NotificationDelivery::Desktop ? C::desktop
                                                              : C::phone;
    out.push_back(StoredChoice{c.notify, channel, c.on});
  }
  return out;
}

std::vector<ChannelChoice> channel_choices(const std::vector<NotificationChannel>& channels) {
  std::vector<ChannelChoice> out;
  for (C c : channels) {
    ChannelChoice choice{std::string(channel_label(c)), std::nullopt, c};
    if (c == C::phone) choice.hint = "Android battery saving may delay notifications.";
    out.push_back(std::move(choice));
  }
  return out;
}

NotificationVocabulary notification_vocabulary(const std::vector<StoredChoice>& stored) {
  NotificationVocabulary v;
  v.channels = channel_choices({C::desktop, C::phone, C::email});

  // The three agent kinds share one row: its phone cell is off only when all three are off.
  bool agents_phone = true;
  // An absent choice does not compare equal to false, so an unset kind counts as on. With finished
  // and needs-you stored off and message unset, the last lookup still yields true.
  if (first_stored(stored, K::AgentFinished, C::phone) == false && first_stored(stored, K::AgentNeedsYou, C::phone) == false)
    agents_phone = first_stored(stored, K::AgentMessage, C::phone).value_or(true);
  // The e-mail cell follows the message kind alone, although the row itself is identified by
  // AgentFinished.
  bool agents_email = first_stored(stored, K::AgentMessage, C::email).value_or(true);
  v.rows.push_back(KindRow{"Agents", K::AgentFinished, {{agents_phone, C::phone}, {agents_email, C::email}}});

  auto row = [&](std::string label, K kind, std::vector<C> channels, bool email_default) {
    KindRow r{std::move(label), kind, {}};
    for (C c : channels) {
      // The default argument matters for e-mail cells only; every other channel starts on.
      bool fallback = c == C::email ? email_default : true;
      // Account deletion is shown as on whatever is stored for it.
      bool on = kind == K::AccountDeletion ? true : first_stored(stored, kind, c).value_or(fallback);
      r.cells.emplace_back(on, c);
    }
    v.rows.push_back(std::move(r));
  };
  row("Reminders", K::Reminder, {C::desktop, C::phone, C::email}, false);
  row("Organization invitations", K::Invitation, {C::desktop, C::phone}, true);
  row("Device approvals", K::DeviceAsking, {C::desktop, C::phone}, true);
  row("Access requests", K::AccessOwed, {C::desktop, C::phone, C::email}, true);
  row("Account deletion", K::AccountDeletion, {C::desktop, C::phone}, true);
  return v;
}

base::Result<std::pair<NotificationKind, NotificationChannel>> parse_notification_choice(
    std::string_view typed, const NotificationVocabulary& vocabulary) {
  auto colon = typed.find(':');
  if (colon == std::string_view::npos)
    return base::fail(base::ErrorKind::invalid_input, "Write KIND:CHANNEL, for example agents:phone");
  // The split is at the first colon, so a second one becomes part of the channel text and matches
  // no channel.
  std::string_view kind = typed.substr(0, colon), channel = typed.substr(colon + 1);
  const KindRow* row = nullptr;
  std::string names;
  // The loop runs on after a match because it also collects the names for the error message. The
  // comparison is exact: "Agents" does not match "agents".
  for (const KindRow& r : vocabulary.rows) {
    std::string name = typed_name(r.label);
    if (!row && name == kind) row = &r;
    if (!names.empty()) names += ", ";
    names += name;
  }
  if (!row)
    return base::fail(base::ErrorKind::not_found, "No kind called " + std::string(kind) + ". Choose one of " + names);
  std::optional<C> chosen;
  for (C c : {C::desktop, C::phone, C::email})
    if (typed_name(channel_label(c)) == channel) chosen = c;
  if (!chosen)
    return base::fail(base::ErrorKind::not_found,
                      "No channel called " + std::string(channel) + ". Choose desktop, phone or email");
  // A known kind and a known channel may still have no cell together, as with
  // device-approvals:email.
  for (const auto& [on, c] : row->cells)
    if (c == *chosen) return std::pair{row->kind, *chosen};
  return base::fail(base::ErrorKind::not_found,
                    row->label + " has no " + typed_name(channel_label(*chosen)) + " notifications");
}

}  // namespace olva::client
