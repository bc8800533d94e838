#pragma once
// Asking the service to move the account to a new e-mail address.

#include <string>

#include "client/account/session.h"
#include "client/account_key_records.h"

namespace olva::client::account {

/// POST /v1/account/email with the address as given; changes nothing locally.
ClientResult<EmailChangeRequested> request_email_change(const AccountSession& session, const std::string& email);

}  // namespace olva::client::account
