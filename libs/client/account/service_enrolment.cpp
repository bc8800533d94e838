/*
 * Signs in an unattended account that is approved somewhere else. The keys are made locally and
 * their public and sealed parts go out with a service request; the returned code is shown with the
 * fingerprint, and a loop then asks for the session until it arrives, fails or is stopped. The
 * device key and session.json are written only after the session has arrived, so a stopped or
 * refused enrolment leaves the profile as it was.
 */
#include "client/account/service_enrolment.h"

#include <thread>

#include "base/text.h"
#include "client/account/account_keys.h"
#include "client/api.h"
#include "client/org_records.h"
#include "client/session_records.h"
#include "crypto/primitives.h"
#include "crypto/signature.h"

namespace olva::client::account {

namespace {

struct ServiceRequest {
  std::string name;
  Bytes public_key;
  std::string fingerprint;
  Bytes sealed_secret;
  std::string device_id;
  Bytes device_blob;
  Bytes device_public;
  // Hex SHA-256 of the poll secret; the secret itself goes out only with the collect request.
  std::string poll_hash;
};
OLVA_JSON_RECORD(ServiceRequest, name, public_key, fingerprint, sealed_secret, device_id, device_blob, device_public,
                 poll_hash)

}  // namespace

ClientResult<AccountSession> enroll_service_key(const AccountProfile& profile, std::string_view server,
                                                const std::string& name, const ShowCode& show_code,
                                                const std::function<void(std::chrono::seconds)>& pause,
                                                std::stop_token stop) {
  auto made = OLVA_TRY_MAP(generate_account_keys(), account_crypto_error);
  auto identity_public = crypto::derive_keyring_public_keys(made.keys.identity);
  std::array<std::uint8_t, 32> raw{};
  OLVA_TRY_MAP(crypto::random_bytes(raw), account_crypto_error);
  std::string poll_secret = base::to_hex(raw);
  crypto::wipe(raw.data(), raw.size());
  // The digest covers the 64 hex characters that collect later sends as text, not the 32 raw bytes
  // behind them.
  std::string poll_hash = base::to_hex(crypto::sha256({crypto::as_bytes(poll_secret)}));

  ApiClient client = new_api_client(server);
  std::string fingerprint = crypto::keyring_fingerprint(identity_public);
  ServiceRequest body{name,
                      identity_public.to_bytes(),
                      fingerprint,
                      made.sealed_identity,
                      made.device.id,
                      made.device.blob,
                      made.device.public_key,
                      poll_hash};
  auto requested = OLVA_TRY(api_post<ServiceRequested>(client, "/v1/services/requests", body));
  show_code(requested.code, fingerprint);

  EnrolledAgent enrolled;
  for (;;) {
    // Looked at before each collect, so a token that is already stopped sends no further request.
    if (stop.stop_requested()) return fail(ClientError::authority("cancelled: the service enrolment was stopped"));
    auto r = api_post<EnrolledAgent>(client, "/v1/services/collect", CollectRequest{requested.code, poll_secret});
    if (r) {
      enrolled = std::move(*r);
      break;
    }
    // Status 409 is the one failure that means wait and ask again; a time-out, a 404 or a 500 ends
    // the enrolment with its error.
    if (r.error().kind != ClientErrorKind::Api || r.error().status != 409) return fail(std::move(r.error()));
    if (pause) {
      pause(std::chrono::seconds(2));
    } else {
      // Sleep in slices so that a stop request ends the wait promptly.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // A stop request is noticed after about one 50 ms slice instead of the full two seconds.
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (stop.stop_requested()) return fail(ClientError::authority("cancelled: the service enrolment was stopped"));
  }

  // Clean up a previous account first: the save that follows must not remove the key stored now.
  OLVA_TRY(clean_up_for_account(profile, enrolled.account_id));
  // The key goes in before the session that depends on it; a failure here leaves no new
  // session.json.
  OLVA_TRY(store_device_key(profile, device_key_of(made.device.secret)));
  AccountSession s;
  s.session.server = client.base;
  s.session.token = enrolled.token;
  s.session.account_id = enrolled.account_id;
  s.session.email = enrolled.email;
  s.session.expires_at = enrolled.expires_at;
  s.session.reach = FullReach{made.device.id, made.device.blob, true, made.sealed_identity};
  s.session.service = true;
  OLVA_TRY(save_session_file(profile, s.session));
  client.token = enrolled.token;
  s.client = std::move(client);
  s.identity = std::move(made.keys);
  s.profile = profile;
  return s;
}

}  // namespace olva::client::account
