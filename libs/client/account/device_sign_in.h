#pragma once
// Signing a new device in by code: the request, the wait for another device's approval, the
// pending-grant file, cancelling, and the approving side's lookup of waiting requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/account/session.h"

namespace olva::client::account {

/// The reach a device sign-in asks for.
enum class RequestedReach { Full, Scoped };
OLVA_JSON_ENUM(RequestedReach, "full", "scoped")

/// A device sign-in waiting for approval; kept in `pending-grant.json`.
struct SignInGrant {
  std::string url;
  std::string user_code;
  std::string fingerprint;
  RequestedReach reach = RequestedReach::Full;
  Bytes seed;
  std::string wrapper_id;
  std::string device_code;
  std::int64_t interval = 0;
  std::int64_t expires_at = 0;
  std::string server;
};
OLVA_JSON_RECORD(SignInGrant, url, user_code, fingerprint, reach, seed, wrapper_id, device_code, interval,
                 expires_at, server)

/// Makes a device key and asks the service for a sign-in request for it.
ClientResult<SignInGrant> start_device_sign_in(const ApiClient& client, const std::string& label,
                                               const std::string& kind, std::optional<std::string> reach_org,
                                               bool scoped);

/// Polls until the request is decided, then checks the approval, stores the device key and saves the
/// session. `sleep` waits between polls (tests pass a recording one); the service's interval is
/// clamped by the poll request step.
ClientResult<AccountSession> poll_device_sign_in(
    const AccountProfile& profile, SignInGrant grant,
    const std::function<void(std::chrono::seconds)>& sleep = {});

/// `pending-grant.json`: written at 0600; a file that does not read, or whose grant expired, is
/// deleted and reads as none.
ClientResult<void> save_pending_grant(const AccountProfile& profile, const SignInGrant& grant);
ClientResult<std::optional<SignInGrant>> read_pending_grant(const AccountProfile& profile);

/// Withdraws a waiting request at the service.
ClientResult<void> cancel_device_sign_in(const SignInGrant& grant);

/// A waiting device request whose published fingerprint matched its keys.
struct DeviceRequest {
  std::string label;
  std::string fingerprint;
  std::string user_code;
  std::optional<std::string> reach_org;
  std::optional<std::string> invite_proof;
  Bytes public_key;
  bool scoped = false;
};

/// Checks that `fingerprint` is the fingerprint of `public_key`; gives the parsed key set.
ClientResult<crypto::KeyringPublicKeys> check_published_fingerprint(const std::string& label,
                                                                    const std::string& fingerprint,
                                                                    const Bytes& public_key);

/// The approving device's decision on a request: "approve" with the master key wrapped to the new
/// device, or "approve_scoped" without one (the one organization the request named).
base::json::Value device_decision_body(const std::string& user_code, const std::optional<Bytes>& wrapped_master);

ClientResult<DeviceRequest> look_up_device_request(const AccountSession& session, const std::string& user_code);
ClientResult<std::vector<DeviceRequest>> list_device_requests(const AccountSession& session);

}  // namespace olva::client::account
