/*
 * Manages this device's and the recovery phrase's ways into the account, both at the service and
 * in the saved session. Registration reads the wrapper from the session's full reach and the key
 * from the device key store, checks the pair locally, posts it and then records the outcome on
 * disk and in memory. Unlocking by phrase is the longest path: it opens the identity, signs in
 * again, keeps or replaces the device key, and ends in the same registration step. The session is
 * the shared state, so its reach must already hold the right wrapper, and the matching key must be
 * stored, before registration runs.
 */
#include "client/account/wrappers.h"

#include <cstdlib>

#include "base/text.h"
#include "client/account/account_keys.h"
#include "client/account/sign_in.h"
#include "client/api.h"
#include "client/path.h"

namespace olva::client::account {

namespace {

struct DevicePart {
  // The wire name is a C++ keyword, so the field needs a rename.
  Bytes public_key;
  std::optional<std::string> previous_wrapper;
};
OLVA_JSON_RECORD(DevicePart, (public_key, base::json::rename("public")), previous_wrapper)

struct DeviceWrapperBody {
  std::string label;
  WrapperSecret secret;
  Bytes blob;
  DevicePart device;
};
OLVA_JSON_RECORD(DeviceWrapperBody, label, secret, blob, device)

struct PhraseWrapperBody {
  std::string label = "Recovery phrase";
  WrapperSecret secret;
  Bytes blob;
};
OLVA_JSON_RECORD(PhraseWrapperBody, label, secret, blob)

/// This device's key set from its stored key, with its public form and id.
struct ThisDevice {
  DeviceKey key;
  Bytes public_key;
  std::string id;
};

// Fails with the no-working-unlock error when no key is stored. The id is derived from the public
// keys rather than read from the session, which lets callers check the service's answer against
// it.
ClientResult<ThisDevice> this_device(const AccountProfile& profile) {
  auto loaded = OLVA_TRY(load_device_key(profile));
  if (!loaded.key) return fail(ClientError::no_working_unlock());
  auto keys = crypto::identity_secret_from_bytes(loaded.key->bytes());
  if (!keys) return fail(ClientError::crypto(crypto::crypto_error_message(keys.error())));
  auto pub = crypto::derive_keyring_public_keys(*keys);
  return ThisDevice{*loaded.key, pub.to_bytes(), derive_device_id(pub)};
}

// The 409 is made here, after the service has accepted the request but named an id other than the
// one derived locally.
ClientError different_identity() { return ClientError::api(409, "Device registration returned a different identity"); }

}  // namespace

// With HOSTNAME set to "" and HOST to "box" the result is "a terminal"; with HOSTNAME unset it is
// "box".
std::string device_label() {
  // A set HOSTNAME decides, even empty; HOST only stands in when HOSTNAME is unset or not text.
  auto pick = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !base::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  };
  std::optional<std::string> label = pick("HOSTNAME");
  if (!label) label = pick("HOST");
  if (!label || label->empty()) return "a terminal";
  return *label;
}

// Passes on the wrappers alone; unlock_with_phrase makes the request itself because it also needs
// the sealed identity from the same answer.
ClientResult<std::vector<Wrapper>> fetch_unlock_material(const AccountSession& session) {
  auto material = OLVA_TRY(api_get<UnlockMaterial>(session.client, "/v1/account/unlock"));
  return std::move(material.wrappers);
}

ClientResult<WrapperAdded> post_wrapper(const AccountSession& session, const DeviceWrapper& wrapper,
                                        const Bytes& public_key, std::optional<std::string> previous_wrapper) {
  // The wrapper's id and registered flag are not sent; an earlier id travels only as
  // previous_wrapper.
  DeviceWrapperBody body{device_label(), DeviceSecret{false}, wrapper.blob, {public_key, std::move(previous_wrapper)}};
  return api_post<WrapperAdded>(session.client, "/v1/account/wrappers", body);
}

ClientResult<std::string> add_recovery_phrase(const AccountSession& session, std::optional<Stretch> costs) {
  if (!session.identity) return fail(ClientError::account_locked());
  auto made = OLVA_TRY_MAP(
      costs ? make_phrase_wrapper(session.identity->master.span(), costs->memory_kib, costs->passes, costs->lanes)
            : make_phrase_wrapper(session.identity->master.span()),
      account_crypto_error);
  PhraseWrapperBody body;
  body.secret = PhraseSecret{made.stretch};
  body.blob = made.blob;
  // The phrase is returned only once this post succeeds, so a caller never receives one whose
  // wrapper was refused.
  OLVA_TRY(api_post<base::json::Value>(session.client, "/v1/account/wrappers", body));
  return std::move(made.phrase);
}

ClientResult<DeviceRegistration> register_device(AccountSession& session) {
  auto* full = OLVA_TRY(full_reach(session.session));
  DeviceWrapper copy{full->id, full->blob, full->registered};
  auto device = OLVA_TRY(this_device(session.profile));
  // The stored wrapper must still open with this device's key before it is registered again.
  OLVA_TRY_MAP(unlock_identity_with_device_key(copy.blob, device.key.bytes(), full->sealed_identity),
               account_crypto_error);
  auto added = post_wrapper(session, copy, device.public_key,
                            copy.registered ? std::optional<std::string>(copy.id) : std::nullopt);
  // A failed post is an outcome, not an error: the session stays as it was and unlock_with_phrase
  // can carry on.
  if (!added) return DeviceRegistration(NotRegistered{added.error().describe()});
  if (added->id != device.id) return fail(different_identity());
  // Registered under "a" with derived id "a" counts as already registered; a saved id "b" gives
  // Registered instead.
  bool already = copy.registered && copy.id == device.id;
  // The change is built on a copy and saved first, so a failed save leaves the session in memory
  // unchanged.
  Session next = session.session;
  next.reach = FullReach{added->id, copy.blob, true, full->sealed_identity};
  OLVA_TRY(save_session_file(session.profile, next));
  session.session = std::move(next);
  if (already) return DeviceRegistration(AlreadyRegistered{});
  return DeviceRegistration(Registered{});
}

ClientResult<void> relist_device(const AccountSession& session) {
  const auto* full = std::get_if<FullReach>(&session.session.reach);
  if (!full) return fail(ClientError::scoped_device());
  DeviceWrapper copy{full->id, full->blob, full->registered};
  // Loading the key before the step-up makes a missing key fail before any confirmation is asked
  // for.
  auto device = OLVA_TRY(this_device(session.profile));
  OLVA_TRY(require_step_up(session));
  auto added = OLVA_TRY(post_wrapper(session, copy, device.public_key, std::nullopt));
  if (added.id != device.id) return fail(different_identity());
  return {};
}

ClientResult<UnlockOutcome> unlock_with_phrase(AccountSession& session, std::string_view phrase) {
  auto material = OLVA_TRY(api_get<UnlockMaterial>(session.client, "/v1/account/unlock"));
  const Wrapper* phrase_wrapper = nullptr;
  for (const auto& w : material.wrappers)
    if (std::holds_alternative<PhraseSecret>(w.secret)) {
      phrase_wrapper = &w;
      break;
    }
  if (!phrase_wrapper) return fail(ClientError::no_working_unlock());
  auto opened =
      OLVA_TRY_MAP(open_phrase_wrapper(*phrase_wrapper, phrase, material.sealed_identity), account_crypto_error);
  session.identity = std::move(opened);

  auto signed_in = OLVA_TRY(sign_in_with_challenge(session.client, session.session.email, session.identity->identity));
  session.session.token = signed_in.token;
  session.session.account_id = signed_in.account_id;
  session.session.expires_at = signed_in.expires_at;
  // The requests below, from the step-up to the revocation, must carry the new token.
  session.client = new_api_client(session.session.server);
  session.client.token = signed_in.token;
  OLVA_TRY(save_session_file(session.profile, session.session));
  OLVA_TRY(step_up(session, true));

  auto loaded = OLVA_TRY(load_device_key(session.profile));
  std::optional<DeviceWrapper> kept;
  std::optional<std::string> to_revoke;
  if (auto* full = std::get_if<FullReach>(&session.session.reach)) {
    // The saved wrapper is kept only if the stored key opens the sealed identity just fetched.
    // Otherwise its id is marked for revocation, provided it was registered.
    if (loaded.key &&
        unlock_identity_with_device_key(full->blob, loaded.key->bytes(), material.sealed_identity).has_value())
      kept = DeviceWrapper{full->id, full->blob, full->registered};
    if (!kept && full->registered) to_revoke = full->id;
  }
  std::string current_id;
  if (auto* full = std::get_if<FullReach>(&session.session.reach)) current_id = full->id;
  else if (auto* scoped = std::get_if<ScopedReach>(&session.session.reach)) current_id = scoped->device;
  // An empty blob marks that no usable wrapper exists and leads to a fresh key below.
  DeviceWrapper placed = kept ? *kept : DeviceWrapper{current_id, {}, false};
  session.session.reach = FullReach{placed.id, placed.blob, placed.registered, material.sealed_identity};
  OLVA_TRY(save_session_file(session.profile, session.session));

  std::optional<CachedDeviceKey> again;
  if (!placed.blob.empty()) again = OLVA_TRY(load_device_key(session.profile));
  // The order of the tests matters: with an empty blob nothing was loaded, and the first test
  // keeps the empty optional from being dereferenced.
  if (placed.blob.empty() || !again->key) {
    auto fresh = OLVA_TRY_MAP(create_device_key(session.identity->master.span()), account_crypto_error);
    // The key must be stored before register_device, which loads it again and tests it against the
    // new blob.
    OLVA_TRY(store_device_key(session.profile, device_key_of(fresh.secret)));
    session.session.reach = FullReach{fresh.id, fresh.blob, false, material.sealed_identity};
    OLVA_TRY(save_session_file(session.profile, session.session));
  }
  auto registration = OLVA_TRY(register_device(session));

  bool listed = !std::holds_alternative<NotRegistered>(registration);
  const auto& now_id = std::get<FullReach>(session.session.reach).id;
  // If old wrapper "a" no longer opens and "b" was just registered, "a" is deleted. When
  // registration did not go through, "a" stays listed; when the ids are equal, deleting would
  // remove the wrapper just registered.
  if (to_revoke && listed && *to_revoke != now_id) {
    // The id came from a file: escaped as one segment so that it cannot name another endpoint.
    auto path = OLVA_TRY(ApiPath("/v1/account/wrappers").id(*to_revoke).build());
    OLVA_TRY(api_delete<WrapperRemoved>(session.client, path));
  }
  session.deletion_cancelled = ensure_recent_step_up(session);
  return UnlockOutcome{std::move(registration), session.deletion_cancelled};
}

}  // namespace olva::client::account
