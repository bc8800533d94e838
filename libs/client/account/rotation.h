#pragma once
// Replacing the account's master key, identity and this device's key, with a pending record on disk
// so that a failure at any point leaves the account recoverable at the next start.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "client/account/session.h"
#include "client/vault_records.h"

namespace olva::client::account {

/// An organization's vault opened for this account: its snapshot and the keyring keys held there.
struct OpenedVault {
  VaultSnapshot snapshot;
  std::map<std::string, crypto::Key32> keyring_keys;
};
using VaultOpener = std::function<ClientResult<OpenedVault>(const AccountSession&, const std::string& org_id)>;

/// The points a rotation passes, for tests that stop it there.
enum class RotationStep { GrantsSent, PendingWritten, Rotated, DeviceKeyStored, SessionSaved };

/// Re-grants every held keyring key to a new identity, then registers the new identity, its
/// attestation by the old one and this device's new wrapper. Gives the service's `dropped` count.
ClientResult<std::uint32_t> rotate_account_master(AccountSession& session, const VaultOpener& open_vault,
                                                  const std::function<void(RotationStep)>& passed = {});

/// Settles a rotation that was interrupted: when the service holds the new identity, this device
/// takes the new key and reach; when it still holds the old one, the pending record is dropped.
/// True when the saved session changed. Nothing to do without a pending record.
ClientResult<bool> recover_pending_rotation(AccountSession& session);

}  // namespace olva::client::account
