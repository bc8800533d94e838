#pragma once
// Ways into the account at the service: the unlock material, this device's wrapper and its
// registration, recovery phrases, and unlocking with a recovery phrase.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/account/session.h"
#include "client/account_key_records.h"

namespace olva::client::account {

/// This device's wrapper as the full reach holds it.
struct DeviceWrapper {
  std::string id;
  Bytes blob;
  bool registered = false;
};

/// The device label sent with a device wrapper: `HOSTNAME`, else `HOST`, else "a terminal".
std::string device_label();

/// The account's wrappers, in the service's order.
ClientResult<std::vector<Wrapper>> fetch_unlock_material(const AccountSession& session);

/// POST /v1/account/wrappers with this device's wrapper and public form.
ClientResult<WrapperAdded> post_wrapper(const AccountSession& session, const DeviceWrapper& wrapper,
                                        const Bytes& public_key, std::optional<std::string> previous_wrapper);

/// Seals the master key under a new recovery phrase, adds that wrapper and gives the phrase.
/// The stretch costs are the standard ones unless a test chooses smaller.
ClientResult<std::string> add_recovery_phrase(const AccountSession& session,
                                              std::optional<Stretch> costs = std::nullopt);

/// How a registration ended.
struct Registered {};
struct AlreadyRegistered {};
struct NotRegistered {
  std::string text;
};
using DeviceRegistration = std::variant<Registered, AlreadyRegistered, NotRegistered>;

/// Sends the device's own wrapper after proving locally that its key still opens the account, and
/// records `registered` in the saved session.
ClientResult<DeviceRegistration> register_device(AccountSession& session);

/// Lists this device again after "confirm it is you"; changes nothing locally.
ClientResult<void> relist_device(const AccountSession& session);

/// What an unlock by recovery phrase ended with.
struct UnlockOutcome {
  DeviceRegistration registration;
  bool deletion_cancelled = false;
};

/// Unlocks the account with its recovery phrase, signs in again, enrols this device with a key of
/// its own and revokes a device wrapper that no longer opens.
ClientResult<UnlockOutcome> unlock_with_phrase(AccountSession& session, std::string_view phrase);

}  // namespace olva::client::account
