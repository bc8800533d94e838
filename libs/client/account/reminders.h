#pragma once
// Reminders between members of an organization, sealed so that only the recipient's devices can
// read them, signed by the sender, with both sides' keys held to their checked histories.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/account/session.h"
#include "client/notify.h"

namespace olva::client::account {

/// Seals `note` for the recipient's checked current key, signed with the session's identity, and
/// posts it to POST /v1/orgs/<org>/reminders; the locked error when the session holds no identity.
ClientResult<ReminderSent> send_reminder(const AccountSession& session, std::string_view org, const std::string& to,
                                         std::string_view reminder, std::string_view note,
                                         std::optional<std::string> email);

/// Opens a reminder that `from` sent, checking the signature against the sender's checked current
/// key; the locked error when the session holds no identity.
ClientResult<std::string> open_reminder(const AccountSession& session, const std::string& from,
                                        std::span<const std::uint8_t> sealed);

}  // namespace olva::client::account
