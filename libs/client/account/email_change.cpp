/*
 * Wraps the address in a ChallengeRequest, posts it through the session's client and returns the
 * service's answer or error unchanged.
 */
#include "client/account/email_change.h"

#include "client/api.h"
#include "client/session_records.h"

namespace olva::client::account {

ClientResult<EmailChangeRequested> request_email_change(const AccountSession& session, const std::string& email) {
  return api_post<EmailChangeRequested>(session.client, "/v1/account/email", ChallengeRequest{email});
}

}  // namespace olva::client::account
