/*
 * Seals a reminder note to another member and opens one received, both along the same path. The
 * other side's key is fetched and checked first, then the session's own identity is required, and
 * only then does the sealing or opening run. Crypto failures come back as client errors carrying
 * the crypto message.
 */
#include "client/account/reminders.h"

#include "client/account/key_history.h"
#include "crypto/encoding.h"
#include "crypto/notification.h"
#include "crypto/purpose.h"

namespace olva::client::account {

ClientResult<ReminderSent> send_reminder(const AccountSession& session, std::string_view org, const std::string& to,
                                         std::string_view reminder, std::string_view note,
                                         std::optional<std::string> email) {
  auto recipient = OLVA_TRY(fetch_account_keys_checked(session, to));
  if (!session.identity) return fail(ClientError::account_locked());
  // The Reminder context must match the one open_reminder passes to open_sealed_notification, or a
  // note sealed here would not open there.
  auto sealed =
      crypto::seal_notification(session.identity->identity, recipient.keys, crypto::CryptoContext::Reminder, note);
  if (!sealed) return fail(ClientError::crypto(sealed.error().message()));
  ReminderRequest body{to, std::string(reminder), crypto::base64_encode(*sealed, true), std::move(email)};
  return send_sealed_reminder(session.client, org, body);
}

ClientResult<std::string> open_reminder(const AccountSession& session, const std::string& from,
                                        std::span<const std::uint8_t> sealed) {
  auto sender = OLVA_TRY(fetch_account_keys_checked(session, from));
  if (!session.identity) return fail(ClientError::account_locked());
  auto opened = crypto::open_sealed_notification(session.identity->identity, sender.keys, sealed,
                                                 crypto::CryptoContext::Reminder);
  if (!opened) return fail(ClientError::crypto(opened.error().message()));
  return std::move(*opened);
}

}  // namespace olva::client::account
