#pragma once
// The saved sign-in of a profile (`session.json`), the remembered account (`recent-profile.json`),
// and the in-memory signed-in session that the account flows work on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "client/api_client.h"
#include "client/client_error.h"
#include "client/device_key.h"
#include "crypto/keyring.h"

namespace olva::client::account {

using Bytes = std::vector<std::uint8_t>;

/// This device holds its own wrapper of the master key, and the identity secret sealed with it.
struct FullReach {
  std::string id;
  Bytes blob;
  bool registered = false;
  Bytes sealed_identity;
};
OLVA_JSON_RECORD_NAMED(FullReach, "full", id, blob, (registered, base::json::defaulted), sealed_identity)

/// The device was admitted to one organization only and holds no master key.
struct ScopedReach {
  std::string device;
};
OLVA_JSON_RECORD_NAMED(ScopedReach, "scoped", device)

/// The session stands on its token alone.
struct CredentialReach {};
OLVA_JSON_RECORD_NAMED(CredentialReach, "credential")

/// What this device can open by itself, tagged by "reach".
struct Reach : std::variant<FullReach, ScopedReach, CredentialReach> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(Reach, base::json::internally_tagged("reach"), "full", "scoped", "credential")

/// The saved sign-in of one profile.
struct Session {
  std::string server;
  std::string token;
  std::string account_id;
  std::string email;
  std::int64_t expires_at = 0;
  Reach reach;
  bool service = false;
  std::optional<std::int64_t> defended_at;
};
OLVA_JSON_RECORD(Session, server, token, account_id, email, expires_at, reach, (service, base::json::defaulted),
                 (defended_at, base::json::defaulted))

/// A session carried together with this device's key as one value (a portable credential's payload).
struct Portable {
  Session session;
  Bytes device_key;
};
OLVA_JSON_RECORD(Portable, session, device_key)

/// The account's name and picture as last seen through the service.
struct RecentProfile {
  std::string account_id;
  std::string server;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> picture;
};
OLVA_JSON_RECORD(RecentProfile, account_id, server, (first_name, base::json::defaulted),
                 (last_name, base::json::defaulted), (picture, base::json::defaulted))

/// The unlocked account keys: the identity key set and the master key. Memory only.
struct UnlockedKeys {
  crypto::KeyringKeys identity;
  crypto::Key32 master;
};

/// A profile's signed-in session as one process holds it.
struct AccountSession {
  Session session;
  std::optional<UnlockedKeys> identity;
  ApiClient client;
  AccountProfile profile;
  bool deletion_cancelled = false;
};

/// `<profile>/session.json`, none when it does not exist.
ClientResult<std::optional<Session>> read_session_file(const AccountProfile& profile);

/// Writes `session.json` (pretty, 0600, replaced atomically) after the account clean-up below.
ClientResult<void> save_session_file(const AccountProfile& profile, const Session& session);

/// When the saved session belongs to another account than `account_id`: removes this device's key of
/// the profile, its `last-known` folder and the old `session.json`. An unreadable saved session counts as none. Flows that
/// store a new device key run this first, so that the save that follows cannot remove the new key.
ClientResult<void> clean_up_for_account(const AccountProfile& profile, const std::string& account_id);

/// Writes `recent-profile.json` (compact, 0600, replaced atomically).
ClientResult<void> save_recent_profile(const AccountProfile& profile, const RecentProfile& recent);

/// Opens the profile's saved session: the session, a client carrying its token, no unlocked keys.
/// Fails "not signed in" when there is none.
ClientResult<AccountSession> open_account_session(const AccountProfile& profile);

/// The session's full reach, or the scoped-device refusal.
ClientResult<FullReach*> full_reach(Session& session);

}  // namespace olva::client::account
