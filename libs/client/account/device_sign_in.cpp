/*
 * Runs both sides of a device sign-in. The new device makes a seed, publishes the public keys
 * derived from it and holds the rest in a SignInGrant, which can be saved and read back while it
 * waits. Polling trades the grant for a token, fetches the account's wrappers, compares them with
 * the reach asked for, and only then writes to the profile. The approving device looks requests
 * up, checks each fingerprint against the published key and builds the decision body.
 */
#include "client/account/device_sign_in.h"

#include <algorithm>
#include <system_error>

#include "base/fs.h"
#include "client/account/account_keys.h"
#include "client/account/sign_in.h"
#include "client/account_key_records.h"
#include "client/api.h"
#include "client/device_records.h"
#include "client/endpoints.h"
#include "client/whoami_records.h"
#include "crypto/primitives.h"
#include "crypto/signature.h"

namespace olva::client::account {

namespace {

// Shared by save_pending_grant and read_pending_grant; the file holds the seed of the new device's
// keys.
std::filesystem::path grant_path(const AccountProfile& profile) { return profile.dir / "pending-grant.json"; }

}  // namespace

ClientResult<SignInGrant> start_device_sign_in(const ApiClient& client, const std::string& label,
                                               const std::string& kind, std::optional<std::string> reach_org,
                                               bool scoped) {
  // The key set is derived from these 32 bytes alone, so the grant needs to carry only the seed.
  // The request body gets the public form and its fingerprint, not the seed.
  crypto::Key32 seed;
  OLVA_TRY_MAP(crypto::random_bytes(seed.span()), account_crypto_error);
  auto keys = OLVA_TRY_MAP(crypto::derive_keyring_keys(seed.span()), account_crypto_error);
  auto pub = crypto::derive_keyring_public_keys(keys);
  DeviceStart body{label, kind, scoped ? "scoped" : "full", std::move(reach_org), pub.to_bytes(),
                   crypto::keyring_fingerprint(pub)};
  auto started = OLVA_TRY(olva::client::start_device_sign_in(client, body));
  SignInGrant grant;
  grant.url = started.verification_uri;
  grant.user_code = started.user_code;
  grant.fingerprint = body.device_fingerprint;
  grant.reach = scoped ? RequestedReach::Scoped : RequestedReach::Full;
  grant.seed.assign(seed.data(), seed.data() + 32);
  // Computed here from the public keys, not taken from the answer; polling later finds this
  // device's wrapper by this id.
  grant.wrapper_id = derive_device_id(pub);
  grant.device_code = started.device_code;
  grant.interval = started.interval;
  grant.expires_at = started.expires_at;
  // Polling and cancelling build their client from this address, so they reach the service that
  // issued the device code.
  grant.server = client.base;
  return grant;
}

ClientResult<AccountSession> poll_device_sign_in(const AccountProfile& profile, SignInGrant grant,
                                                 const std::function<void(std::chrono::seconds)>& sleep) {
  // The grant may come from a file. The fixed 32-byte views of the seed further down rely on this
  // check.
  if (grant.seed.size() != 32) return fail(ClientError::crypto("the pending sign-in's key is not 32 bytes"));
  ApiClient client = new_api_client(grant.server);
  // The fields are filled by position, and the last two are both integers, so swapping expiry and
  // interval would still compile.
  GrantStarted asked{grant.device_code, grant.user_code, grant.url, grant.expires_at, grant.interval};
  PollClock clock = system_poll_clock();
  // An empty function leaves the system clock's own sleep in place.
  if (sleep) clock.sleep = sleep;
  auto granted = OLVA_TRY(olva::client::poll_device_sign_in(client, asked, clock));
  ApiClient signed_in = client;
  signed_in.token = granted.token;
  auto who = OLVA_TRY(api_get<WhoEmail>(signed_in, "/v1/whoami"));
  auto material = OLVA_TRY(api_get<UnlockMaterial>(signed_in, "/v1/account/unlock"));
  // Points into `material`, which must stay alive and unchanged until the blob has been copied
  // below.
  const Wrapper* mine = nullptr;
  for (const auto& w : material.wrappers)
    if (w.id == grant.wrapper_id) {
      mine = &w;
      break;
    }

  AccountSession s;
  if (grant.reach == RequestedReach::Scoped) {
    // A wrapper under this device's id means the master key was handed over, against the scoped
    // request. The check runs before anything is written to the profile.
    if (mine)
      return fail(ClientError::api(
          409,
          "this machine asked to be scoped to one organization and was approved as a full device, which hands it "
          "the master key and therefore every organization. Nothing has been stored here. Revoke it with `olva "
          "account devices rm`, then approve the next request scoped"));
    s.session.reach = ScopedReach{grant.wrapper_id};
  } else {
    if (!mine)
      return fail(ClientError::api(
          502,
          "that approval did not leave this machine a wrapper on the account, so nothing here could open "
          "anything. If they meant to scope it to one organization, run `olva account login --scoped` and ask "
          "again"));
    auto seed = std::span<const std::uint8_t, 32>(grant.seed.data(), 32);
    // The seed doubles as the device key: it opens the blob to get the master key, which opens the
    // sealed identity. A failure returns before the profile is touched.
    auto keys =
        OLVA_TRY_MAP(unlock_identity_with_device_key(mine->blob, seed, material.sealed_identity), account_crypto_error);
    s.identity = std::move(keys);
    s.session.reach = FullReach{mine->id, mine->blob, true, material.sealed_identity};
  }
  s.session.server = grant.server;
  s.session.token = granted.token;
  s.session.account_id = granted.account_id;
  s.session.email = who.email;
  s.session.expires_at = granted.expires_at;

  // Clean up a previous account first: the save that follows must not remove the key stored now.
  OLVA_TRY(clean_up_for_account(profile, granted.account_id));
  // The key goes in before the session file, so a failure between the two can't leave a new
  // session whose key was not stored.
  OLVA_TRY(store_device_key(profile, DeviceKey(std::string_view(reinterpret_cast<const char*>(grant.seed.data()), 32))));
  OLVA_TRY(save_session_file(profile, s.session));
  // This is the function's own copy of the grant, wiped after its last use; a caller that passed a
  // copy still has its seed.
  crypto::wipe(grant.seed);
  s.client = std::move(signed_in);
  s.profile = profile;
  return s;
}

ClientResult<void> save_pending_grant(const AccountProfile& profile, const SignInGrant& grant) {
  return write_file_synced(grant_path(profile), base::json::write_pretty(grant));
}

ClientResult<std::optional<SignInGrant>> read_pending_grant(const AccountProfile& profile) {
  auto text = OLVA_TRY_MAP(base::read_file_if_exists(grant_path(profile)), ClientError::io);
  if (!text) return std::optional<SignInGrant>();
  auto grant = base::json::read<SignInGrant>(*text);
  // The text contains the seed, so it is wiped right after parsing, before either way out.
  crypto::wipe(*text);
  // The expiry is in milliseconds and inclusive: a grant with expires_at 5000 is still returned at
  // 5000 and deleted at 5001.
  if (grant && grant->seed.size() == 32 && grant->expires_at >= unix_time_millis())
    return std::optional<SignInGrant>(std::move(*grant));
  std::error_code ec;
  std::filesystem::remove(grant_path(profile), ec);
  // A file that is already gone sets no error; a deletion that fails is reported instead of
  // reading as none.
  if (ec) return fail(ClientError::io(base::os_error("cannot remove " + grant_path(profile).string(), ec.value())));
  return std::optional<SignInGrant>();
}

// Works without a token, as the device code names the request. It takes no profile, so a saved
// grant file is left to the caller.
ClientResult<void> cancel_device_sign_in(const SignInGrant& grant) {
  ApiClient client = new_api_client(grant.server);
  OLVA_TRY(api_post<base::json::Value>(client, "/v1/device/cancel", DevicePoll{grant.device_code}));
  return {};
}

ClientResult<crypto::KeyringPublicKeys> check_published_fingerprint(const std::string& label,
                                                                    const std::string& fingerprint,
                                                                    const Bytes& public_key) {
  auto keys = crypto::identity_public_from_bytes(public_key);
  if (!keys) return fail(ClientError::crypto(crypto::crypto_error_message(keys.error())));
  // The fingerprint is recomputed from the key itself, so the keys returned are the ones the
  // fingerprint stands for.
  if (crypto::keyring_fingerprint(*keys) != fingerprint)
    return fail(ClientError::key_history(
        label, "that request's fingerprint does not match the key it published, which only happens if something "
               "between here and the other device is lying"));
  return *keys;
}

base::json::Value device_decision_body(const std::string& user_code, const std::optional<Bytes>& wrapped_master) {
  base::json::Object body{{"user_code", user_code}};
  // Presence alone decides: an empty but present value would still be sent as "approve".
  if (!wrapped_master) {
    body.push("decision", "approve_scoped");
  } else {
    body.push("decision", "approve");
    body.push("wrapped_master", base::json::to_value(*wrapped_master));
  }
  return base::json::Value(std::move(body));
}

ClientResult<DeviceRequest> look_up_device_request(const AccountSession& session, const std::string& user_code) {
  auto found = OLVA_TRY(olva::client::look_up_device_request(session.client, user_code));
  auto keys = OLVA_TRY(check_published_fingerprint(found.label, found.fingerprint, found.public_key));
  // Filled by position; reach_org and invite_proof have the same type, so a swap would compile.
  // This lookup leaves the proof empty, while the list below passes it on.
  return DeviceRequest{found.label,         crypto::keyring_fingerprint(keys), user_code, found.reach_org,
                       std::nullopt,        found.public_key,                  is_scoped_reach(found.reach)};
}

ClientResult<std::vector<DeviceRequest>> list_device_requests(const AccountSession& session) {
  auto asking = OLVA_TRY(olva::client::list_device_requests(session.client));
  std::vector<DeviceRequest> out;
  for (auto& a : asking) {
    // One request that fails the check fails the whole list, so no shortened list is returned.
    auto keys = OLVA_TRY(check_published_fingerprint(a.label, a.fingerprint, a.public_key));
    out.push_back(DeviceRequest{a.label, crypto::keyring_fingerprint(keys), a.user_code, a.reach_org, a.invite_proof,
                                a.public_key, is_scoped_reach(a.reach)});
  }
  return out;
}

}  // namespace olva::client::account
