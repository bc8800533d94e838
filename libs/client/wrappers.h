#pragma once
// Planning the removal of one way into the account, and what to tell the person afterwards.

#include <string>
#include <string_view>

#include "base/result.h"
#include "client/account_key_records.h"
#include "client/client_error.h"

namespace olva::client {

/// The removal plan of wrapper `id`: `delete_only` when its secret cannot leave its hardware (a
/// hardware device key, a FIDO key), else `rotate_master` rewrapping every other wrapper in order.
/// Fails with "no such wrapper" or "that is the only way into this account; add another first".
base::Result<Revocation> plan_wrapper_removal(const UnlockMaterial& material, std::string_view id);

/// What the console prints once a removal went through. `rotated` says whether this machine replaced
/// the master key; the service's answer alone never makes the keys-replaced claim.
std::string wrapper_removal_report(bool rotated, const Revocation& answered);

}  // namespace olva::client
