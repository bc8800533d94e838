#pragma once
// Signing in: by challenge with the unlocked identity, sign-up of a new account, who-am-I, and the
// step-up proof with its hourly background reuse.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "client/account/session.h"
#include "client/session_records.h"
#include "client/whoami_records.h"

namespace olva::client::account {

/// Trades a signature of the service's challenge, made with the identity's Ed25519 key, for a token.
ClientResult<Authenticated> sign_in_with_challenge(const ApiClient& client, const std::string& email,
                                                   const crypto::KeyringKeys& identity);

/// The checked e-mail address: trimmed, lower-cased, an at sign and at least 3 bytes.
ClientResult<std::string> check_email(std::string_view email);

/// Creates an account at `server` with keys made here and leaves the profile signed in to it.
ClientResult<AccountSession> sign_up(const AccountProfile& profile, std::string_view server, std::string_view email,
                                     std::optional<std::string> first_name, std::optional<std::string> last_name);
ClientResult<AccountSession> sign_up_with_sso(const AccountProfile& profile, std::string_view server,
                                              std::string_view email, std::optional<std::string> first_name,
                                              std::optional<std::string> last_name, std::optional<std::string> sso);

/// GET /v1/whoami; remembers the account's name and picture in `recent-profile.json` (best effort).
ClientResult<WhoAmI> fetch_whoami(const AccountSession& session);

/// Proves the unlocked identity to the service with a signed challenge. `limit` bounds both requests
/// together; none uses the request layer's own limits.
ClientResult<StepUp> step_up(const AccountSession& session, bool arm,
                             std::optional<std::chrono::milliseconds> limit = std::nullopt);

/// "confirm it is you": refused when `OLVA_PRESENCE` is "deny" in any case, else a step-up with arm.
ClientResult<StepUp> require_step_up(const AccountSession& session);

/// The reuse window of a background proof and its time limit.
inline constexpr std::int64_t kStepUpReuseMs = 3'600'000;
inline constexpr std::chrono::milliseconds kBackgroundProofLimit{3000};

/// A background proof at most once an hour, within 3 seconds, never failing: the answer's
/// `deletion_cancelled` when a proof was made, else false.
bool ensure_recent_step_up(AccountSession& session);

/// Unlocks the identity with this device's key, then `ensure_recent_step_up`.
ClientResult<bool> defend_session(AccountSession& session);

/// Opens the identity of a full reach with this device's stored key into the session.
ClientResult<void> unseal_saved_identity(AccountSession& session);

/// Turns the saved full session into a live one: opens the identity with this device's key, signs in
/// again by challenge and saves the token; registers this device's wrapper when the reach names
/// another id; keeps the step-up proof recent. `deletion_cancelled` is set on the result.
ClientResult<AccountSession> sign_back_in(const AccountProfile& profile);

/// Whether `OLVA_PRESENCE` refuses every "confirm it is you" gate ("deny" in any case).
bool presence_refused();

/// Unix time in milliseconds (0 before 1970).
std::int64_t unix_time_millis();

}  // namespace olva::client::account
