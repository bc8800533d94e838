/*
 * Creates accounts, signs in by answering the service's challenge, and proves again that this
 * device holds the identity. A challenge is decoded, signed with the identity and posted back,
 * both for a new session and for a step-up. defend_session prepares a saved session for use: it
 * tries to settle a pending rotation, unseals the identity with the device key, then renews the
 * step-up when it is due. sign_back_in starts from the same saved reach but obtains a new token,
 * and registers the device again when its id no longer matches.
 */
#include "client/account/sign_in.h"

#include <algorithm>
#include <cctype>

#include "base/paths.h"
#include "base/text.h"
#include "client/account/account_keys.h"
#include "client/account/rotation.h"
#include "client/account/wrappers.h"
#include "client/api.h"
#include "client/endpoints.h"
#include "crypto/encoding.h"
#include "crypto/signature.h"

namespace olva::client::account {

namespace {

struct ArmedStepUpProof {
  std::string proof = "device";
  std::string id;
  std::string signature;
  bool arm = false;
};
OLVA_JSON_RECORD(ArmedStepUpProof, proof, id, signature, arm)

struct SignupRequest {
  std::string email;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  Bytes public_key;
  std::string fingerprint;
  Bytes sealed_secret;
  std::string device_id;
  Bytes device_blob;
  Bytes device_public;
  std::string accepted_terms = "2026-10-23";
  std::optional<std::string> sso;
};
OLVA_JSON_RECORD(SignupRequest, email, first_name, last_name, public_key, fingerprint, sealed_secret, device_id,
                 device_blob, device_public, accepted_terms, sso)

ClientError not_base64() { return ClientError::api(502, "that server's challenge is not base64"); }

// Sign-in and step-up both sign under this one context, so a change to it affects both requests.
std::string sign_challenge(const crypto::KeyringKeys& identity, const std::vector<std::uint8_t>& challenge) {
  auto sig = crypto::sign_with_context(identity, crypto::CryptoContext::SessionChallenge, challenge);
  return crypto::base64_encode(sig, true);
}

}  // namespace

std::int64_t unix_time_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::max<std::int64_t>(ms, 0);
}

ClientResult<Authenticated> sign_in_with_challenge(const ApiClient& client, const std::string& email,
                                                   const crypto::KeyringKeys& identity) {
  auto challenge = OLVA_TRY(api_post<Challenge>(client, "/v1/auth/challenge", ChallengeRequest{email}));
  auto bytes = crypto::base64_decode(challenge.challenge, true);
  if (!bytes) return fail(not_base64());
  SignedChallenge body{challenge.id, sign_challenge(identity, *bytes)};
  return api_post<Authenticated>(client, "/v1/auth/session", body);
}

ClientResult<std::string> check_email(std::string_view email) {
  email = base::trim_ascii_space(email);
  std::string out;
  // The cast keeps bytes above 127 from reaching tolower as negative values, which it does not
  // allow.
  for (char c : email) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (out.find('@') == std::string::npos || out.size() < 3)
    return fail(ClientError::authority("a valid email is required"));
  return out;
}

ClientResult<AccountSession> sign_up(const AccountProfile& profile, std::string_view server, std::string_view email,
                                     std::optional<std::string> first_name, std::optional<std::string> last_name) {
  return sign_up_with_sso(profile, server, email, std::move(first_name), std::move(last_name), std::nullopt);
}

ClientResult<AccountSession> sign_up_with_sso(const AccountProfile& profile, std::string_view server,
                                              std::string_view email, std::optional<std::string> first_name,
                                              std::optional<std::string> last_name, std::optional<std::string> sso) {
  auto checked = OLVA_TRY(check_email(email));
  auto made = OLVA_TRY_MAP(generate_account_keys(), account_crypto_error);
  auto identity_public = crypto::derive_keyring_public_keys(made.keys.identity);

  ApiClient client = new_api_client(server);
  SignupRequest body;
  body.email = checked;
  // A last name given without a first name is left out of the request.
  if (first_name) {
    body.first_name = first_name;
    body.last_name = last_name;
  }
  body.public_key = identity_public.to_bytes();
  body.fingerprint = crypto::keyring_fingerprint(identity_public);
  body.sealed_secret = made.sealed_identity;
  body.device_id = made.device.id;
  body.device_blob = made.device.blob;
  body.device_public = made.device.public_key;
  body.sso = std::move(sso);
  // Up to here the profile is untouched, so a refused sign-up leaves any earlier account's files
  // in place.
  auto ok = OLVA_TRY(api_post<Authenticated>(client, "/v1/auth/signup", body));

  // Clean up a previous account first: the save that follows must not remove the key stored now.
  OLVA_TRY(clean_up_for_account(profile, ok.account_id));
  OLVA_TRY(store_device_key(profile, device_key_of(made.device.secret)));

  AccountSession s;
  s.session.server = client.base;
  s.session.token = ok.token;
  s.session.account_id = ok.account_id;
  s.session.email = checked;
  s.session.expires_at = ok.expires_at;
  s.session.reach = FullReach{made.device.id, made.device.blob, true, made.sealed_identity};
  OLVA_TRY(save_session_file(profile, s.session));
  client.token = ok.token;
  s.client = std::move(client);
  s.identity = std::move(made.keys);
  s.profile = profile;
  return s;
}

ClientResult<WhoAmI> fetch_whoami(const AccountSession& session) {
  auto who = OLVA_TRY(olva::client::fetch_whoami(session.client));
  // The remembered profile is rewritten whole; with no avatar hash its picture becomes none. The
  // answer is given even when that write fails.
  RecentProfile recent{who.account_id, session.session.server, who.first_name, who.last_name, std::nullopt};
  if (who.avatar_hash)
    recent.picture = session.client.base + "/v1/account/" + who.account_id + "/picture/" + *who.avatar_hash;
  (void)save_recent_profile(session.profile, recent);
  return who;
}

ClientResult<StepUp> step_up(const AccountSession& session, bool arm, std::optional<std::chrono::milliseconds> limit) {
  auto started = std::chrono::steady_clock::now();
  // Both requests share one limit when the caller gives one.
  auto post = [&]<class T>(std::string_view path, std::string body) -> ClientResult<T> {
    if (!limit) {
      auto answer = OLVA_TRY(api_exchange(session.client, "POST", path, std::move(body)));
      return decode_answer<T>(answer);
    }
    // With a limit of 5000 ms and 1200 ms spent on the challenge, the proof gets 3800 ms. When
    // nothing is left, the request is not sent and the time-out error names the full limit in
    // whole seconds, 5 here.
    auto left = *limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (left.count() <= 0)
      return fail(ClientError::timed_out(session.client.base + std::string(path), "POST",
                                         static_cast<std::uint64_t>(limit->count() / 1000)));
    auto answer = OLVA_TRY(api_exchange_within(session.client, "POST", path, std::move(body), left));
    return decode_answer<T>(answer);
  };
  auto challenge = OLVA_TRY(post.template operator()<Challenge>("/v1/account/step-up/challenge", "{}"));
  auto bytes = crypto::base64_decode(challenge.challenge, true);
  if (!bytes) return fail(not_base64());
  if (!session.identity) return fail(ClientError::account_locked());
  ArmedStepUpProof body;
  body.id = challenge.id;
  body.signature = sign_challenge(session.identity->identity, *bytes);
  body.arm = arm;
  return post.template operator()<StepUp>("/v1/account/step-up", base::json::write(body));
}

bool presence_refused() {
  auto presence = base::env_var("OLVA_PRESENCE");
  if (!presence) return false;
  std::string lower;
  for (char c : *presence) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Case does not matter, so "DENY" counts, but " deny" with a space does not; an unset variable
  // refuses nothing.
  return lower == "deny";
}

ClientResult<StepUp> require_step_up(const AccountSession& session) {
  if (presence_refused()) return fail(ClientError::presence_cancelled());
  return step_up(session, true);
}

// False covers three cases: the last proof is recent enough, the new one failed, or it passed
// without cancelling a deletion. Callers cannot read it as a failed proof.
bool ensure_recent_step_up(AccountSession& session) {
  std::int64_t now = unix_time_millis();
  if (auto at = session.session.defended_at) {
    // A proof is due again once its age reaches kStepUpReuseMs; one millisecond earlier the old
    // one still counts.
    if (now < *at || now - *at < kStepUpReuseMs) return false;
  }
  auto answer = step_up(session, false, kBackgroundProofLimit);
  if (!answer) return false;
  // The time was taken before the request, so the time spent on it counts toward the proof's age.
  // When the save below fails, only this session in memory remembers the proof.
  session.session.defended_at = now;
  (void)save_session_file(session.profile, session.session);
  return answer->deletion_cancelled;
}

ClientResult<void> unseal_saved_identity(AccountSession& session) {
  // Refused first, because full_reach would report a scoped device for a session that has only its
  // token.
  if (std::holds_alternative<CredentialReach>(session.session.reach)) return fail(ClientError::no_working_unlock());
  auto* full = OLVA_TRY(full_reach(session.session));
  auto loaded = OLVA_TRY(load_device_key(session.profile));
  if (!loaded.key) return fail(ClientError::no_working_unlock());
  auto keys = OLVA_TRY_MAP(unlock_identity_with_device_key(full->blob, loaded.key->bytes(), full->sealed_identity),
                           account_crypto_error);
  session.identity = std::move(keys);
  return {};
}

ClientResult<bool> defend_session(AccountSession& session) {
  // An interrupted rotation is settled first; when the service cannot be asked, its record stays for
  // the next command and the saved reach still opens the old identity.
  (void)recover_pending_rotation(session);
  // Must follow the recovery, which may have replaced both the device key and the reach read here.
  OLVA_TRY(unseal_saved_identity(session));
  session.deletion_cancelled = ensure_recent_step_up(session);
  return session.deletion_cancelled;
}

ClientResult<AccountSession> sign_back_in(const AccountProfile& profile) {
  auto saved = OLVA_TRY(read_session_file(profile));
  if (!saved) return fail(ClientError::not_signed_in());
  // Scoped and token-only sessions end here, since only a full reach carries the wrapper and
  // sealed identity needed to sign the challenge.
  auto* full = std::get_if<FullReach>(&saved->reach);
  if (!full) return fail(ClientError::not_signed_in());
  if (presence_refused()) return fail(ClientError::presence_cancelled());
  auto loaded = OLVA_TRY(load_device_key(profile));
  if (!loaded.key) return fail(ClientError::not_signed_in());
  auto keys = OLVA_TRY_MAP(unlock_identity_with_device_key(full->blob, loaded.key->bytes(), full->sealed_identity),
                           account_crypto_error);

  AccountSession s;
  s.profile = profile;
  s.identity = std::move(keys);
  ApiClient client = new_api_client(saved->server);
  // The saved token is not used: the unsealed identity signs a challenge and the service answers
  // with a new token.
  auto signed_in = OLVA_TRY(sign_in_with_challenge(client, saved->email, s.identity->identity));
  saved->token = signed_in.token;
  saved->account_id = signed_in.account_id;
  saved->expires_at = signed_in.expires_at;
  // Saved before the device check below, so a cancelled step-up or failed registration still
  // leaves the new token in session.json.
  OLVA_TRY(save_session_file(profile, *saved));
  client.token = signed_in.token;
  s.client = std::move(client);
  s.session = std::move(*saved);

  // The device key's bytes are themselves the secret of a key set, and the device id is derived
  // from its public keys.
  auto device = crypto::identity_secret_from_bytes(loaded.key->bytes());
  if (!device) return fail(ClientError::crypto(crypto::crypto_error_message(device.error())));
  auto device_id = derive_device_id(crypto::derive_keyring_public_keys(*device));
  if (std::get<FullReach>(s.session.reach).id != device_id) {
    OLVA_TRY(require_step_up(s));
    // A refusal to register can arrive as a value instead of an error, and is turned into a 409
    // error here.
    auto registered = OLVA_TRY(register_device(s));
    if (auto* failed = std::get_if<NotRegistered>(&registered)) return fail(ClientError::api(409, failed->text));
  }
  s.deletion_cancelled = ensure_recent_step_up(s);
  return s;
}

}  // namespace olva::client::account
