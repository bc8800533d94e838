#pragma once
// Another account's public key, held to its signed key history and to the key this profile saw
// before (`known-keys.json`, trust on first use).

#include <optional>
#include <string>
#include <vector>

#include "client/account/session.h"
#include "client/keylog.h"

namespace olva::client::account {

/// Checks that the entries are one signed chain from an unsigned first key; gives the last key, or
/// the reason ("key log: ..." or "crypto: ...").
base::Result<Bytes> verify_key_history(const std::vector<KeyLogEntry>& entries);

/// The key remembered for `account_id`, or none.
ClientResult<std::optional<Bytes>> read_known_key(const AccountProfile& profile, const std::string& account_id);

/// Sets the key remembered for `account_id`, under the file's lock.
ClientResult<void> remember_known_key(const AccountProfile& profile, const std::string& account_id, const Bytes& key);

/// An account's checked current key.
struct CheckedAccountKey {
  Bytes raw;
  crypto::KeyringPublicKeys keys;
};

/// GET /v1/accounts/<id>/keys, checked as one chain and against the remembered key.
ClientResult<CheckedAccountKey> fetch_account_keys_checked(const AccountSession& session,
                                                           const std::string& account_id);

}  // namespace olva::client::account
