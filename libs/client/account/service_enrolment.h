#pragma once
// Enrolling an unattended service account on this machine: keys made here, a code shown to a person
// who approves it elsewhere, and the session collected once approved.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

#include "client/account/session.h"

namespace olva::client::account {

/// Shows the request's code and the new keys' fingerprint; must not wait.
using ShowCode = std::function<void(const std::string& code, const std::string& fingerprint)>;

/// Makes a new account key set and device key, records a service request, shows its code once and
/// collects the session when it is approved. The wait has no limit of its own: `stop` ends it
/// ("cancelled: the service enrolment was stopped"; nothing stored). `pause` waits between collects (2 seconds unless a test chooses).
ClientResult<AccountSession> enroll_service_key(const AccountProfile& profile, std::string_view server,
                                                const std::string& name, const ShowCode& show_code,
                                                const std::function<void(std::chrono::seconds)>& pause = {},
                                                std::stop_token stop = {});

}  // namespace olva::client::account
