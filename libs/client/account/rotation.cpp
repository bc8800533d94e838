/*
 * Replaces the account's master key, identity and device key, and settles a replacement that was
 * cut short. rotate_account_master grants the held keyring keys to the new identity, writes the
 * pending record, asks the service to switch, and then lets commit move the new key and reach into
 * the local files. recover_pending_rotation reads that record later, finds out whether the switch
 * went through, and either runs the same commit or drops the record. The record must be on disk
 * before the request goes out, because until commit stores the device key it is that key's only
 * copy on disk.
 */
#include "client/account/rotation.h"

#include <algorithm>
#include <system_error>

#include "base/fs.h"
#include "client/account/account_keys.h"
#include "client/account/sign_in.h"
#include "client/account_key_records.h"
#include "client/api.h"
#include "client/endpoints.h"
#include "client/key_attestation.h"
#include "client/path.h"
#include "crypto/purpose.h"
#include "crypto/signature.h"

namespace olva::client::account {

namespace {

/// A rotation sent or about to be sent: the new device key and the reach it belongs to.
struct PendingRotation {
  Bytes device_key;
  FullReach reach;
};
OLVA_JSON_RECORD(PendingRotation, device_key, reach)

struct GrantBody {
  std::string keyring;
  std::uint32_t epoch = 0;
  Bytes blob;
};
OLVA_JSON_RECORD(GrantBody, keyring, epoch, blob)

struct RotateBody {
  Bytes public_key;
  std::string fingerprint;
  // Made with the old identity over the account id and the new public key, which ties the new key
  // to the one before it.
  Bytes attestation;
  Bytes sealed_identity;
  std::string device_id;
  Bytes device_public;
  Bytes device_blob;
  bool hardware_backed = false;
};
OLVA_JSON_RECORD(RotateBody, public_key, fingerprint, attestation, sealed_identity, device_id, device_public,
                 device_blob, hardware_backed)

std::filesystem::path pending_path(const AccountProfile& profile) { return profile.dir / "rotation-pending.json"; }

// A missing file is no error to std::filesystem::remove, so commit can be run again after a crash
// that followed the removal.
ClientResult<void> remove_pending(const AccountProfile& profile) {
  std::error_code ec;
  std::filesystem::remove(pending_path(profile), ec);
  if (ec) return fail(ClientError::io(base::os_error("cannot remove " + pending_path(profile).string(), ec.value())));
  return {};
}

DeviceKey device_key_from(const Bytes& bytes) {
  return DeviceKey(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

/// Device key, then session, then the pending record: each step repeatable after a crash.
ClientResult<void> commit(AccountSession& session, PendingRotation& pending,
                          const std::function<void(RotationStep)>& passed) {
  OLVA_TRY(store_device_key(session.profile, device_key_from(pending.device_key)));
  if (passed) passed(RotationStep::DeviceKeyStored);
  // Changes go into a copy, so the session in memory keeps the old reach when the save fails.
  Session next = session.session;
  next.reach = pending.reach;
  OLVA_TRY(save_session_file(session.profile, next));
  session.session = std::move(next);
  if (passed) passed(RotationStep::SessionSaved);
  return remove_pending(session.profile);
}

}  // namespace

ClientResult<std::uint32_t> rotate_account_master(AccountSession& session, const VaultOpener& open_vault,
                                                  const std::function<void(RotationStep)>& passed) {
  if (!session.identity) return fail(ClientError::account_locked());
  // A rotation left unsettled must be settled first, or its key would be lost with the new one.
  OLVA_TRY(recover_pending_rotation(session));

  // Kept apart from the session until the commit succeeds: the old identity still has to sign the
  // attestation, and the session passed to open_vault must still hold it.
  UnlockedKeys fresh;
  OLVA_TRY_MAP(crypto::random_bytes(fresh.master.span()), account_crypto_error);
  auto identity = OLVA_TRY_MAP(crypto::generate_keyring_keys(), account_crypto_error);
  fresh.identity = std::move(identity);
  auto identity_public = crypto::derive_keyring_public_keys(fresh.identity);
  auto public_bytes = identity_public.to_bytes();
  auto sealed = OLVA_TRY_MAP(seal_identity(fresh.master.span(), fresh.identity), account_crypto_error);
  auto attestation = sign_key_attestation(session.identity->identity, session.session.account_id, public_bytes);
  auto device = OLVA_TRY_MAP(create_device_key(fresh.master.span()), account_crypto_error);

  auto who = OLVA_TRY(fetch_whoami(session));
  for (const auto& membership : who.organizations) {
    // An opener is needed only once there is a membership; an account in no organization rotates
    // without one.
    if (!open_vault) return fail(ClientError::authority("cannot open the vault of organization " + membership.org_id));
    auto vault = OLVA_TRY(open_vault(session, membership.org_id));
    for (const auto& [keyring, key] : vault.keyring_keys) {
      auto wrapped =
          OLVA_TRY_MAP(crypto::wrap_key_to_keyring(identity_public, crypto::CryptoContext::KeyringKey, key.span()),
                       account_crypto_error);
      // The epoch comes from the same opened vault as the key. A held key whose keyring is not in
      // the snapshot ends the rotation before the pending record is written.
      auto found = std::find_if(vault.snapshot.keyrings.begin(), vault.snapshot.keyrings.end(),
                                [&](const Keyring& k) { return k.id.value == keyring; });
      if (found == vault.snapshot.keyrings.end())
        return fail(ClientError::api(404, "no keyring " + keyring + " in this snapshot"));
      auto path = OLVA_TRY(
          ApiPath("/v1/orgs").id(membership.org_id).lit("/members").id(session.session.email).lit("/grants").build());
      OLVA_TRY(api_post<base::json::Value>(session.client, path,
                                           GrantBody{keyring, found->epoch, crypto::encode_wrapped_key(wrapped)}));
    }
  }
  if (passed) passed(RotationStep::GrantsSent);

  PendingRotation pending{Bytes(device.secret.data(), device.secret.data() + 32),
                          FullReach{device.id, device.blob, true, sealed}};
  OLVA_TRY(write_file_synced(pending_path(session.profile), base::json::write(pending)));
  if (passed) passed(RotationStep::PendingWritten);

  RotateBody body{public_bytes,
                  crypto::keyring_fingerprint(identity_public),
                  Bytes(attestation.begin(), attestation.end()),
                  sealed,
                  device.id,
                  device.public_key,
                  device.blob,
                  false};
  auto rotated = api_post<MasterRotated>(session.client, "/v1/account/rotate", body);
  if (!rotated) {
    // Refused outright: nothing changed at the service. Any other failure (a time-out, a server error)
    // may have gone through, so the pending record stays for the next start to settle.
    if (rotated.error().kind == ClientErrorKind::Api && rotated.error().status < 500)
      (void)remove_pending(session.profile);
    // Only the copy in memory goes here. After a 503 the record on disk still holds the key; after
    // a 409 its removal was tried above.
    crypto::wipe(pending.device_key);
    return fail(std::move(rotated.error()));
  }
  if (passed) passed(RotationStep::Rotated);
  // The result is held back so that the key is wiped before a failure returns.
  auto committed = commit(session, pending, passed);
  crypto::wipe(pending.device_key);
  OLVA_TRY(std::move(committed));
  session.identity = std::move(fresh);
  // The count is fitted into 32 bits: -1 gives 0, 7 stays 7, and anything above 4294967295 gives
  // 4294967295.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(rotated->dropped, 0, UINT32_MAX));
}

ClientResult<bool> recover_pending_rotation(AccountSession& session) {
  auto text = OLVA_TRY_MAP(base::read_file_if_exists(pending_path(session.profile)), ClientError::io);
  if (!text) return false;
  auto pending = base::json::read<PendingRotation>(*text);
  crypto::wipe(*text);
  // A record that does not parse can settle nothing and is dropped. The length check also keeps
  // the fixed 32-byte span further down within the key.
  if (!pending || pending->device_key.size() != 32) {
    OLVA_TRY(remove_pending(session.profile));
    return false;
  }
  // The new key is stored only once the service accepted the rotation: finding it stored settles the
  // question without asking the service.
  auto stored = OLVA_TRY(load_device_key(session.profile));
  bool accepted = stored.key && crypto::constant_time_equal(stored.key->bytes(), pending->device_key);
  if (!accepted) {
    auto material = OLVA_TRY(api_get<UnlockMaterial>(session.client, "/v1/account/unlock"));
    // The sealed identity was made for this rotation, so equal bytes mean the service took it. A
    // failed request returns above with the record left in place for another try.
    accepted = material.sealed_identity == pending->reach.sealed_identity;
  }
  bool changed = false;
  if (accepted) {
    OLVA_TRY(commit(session, *pending, {}));
    // The keys in memory, if any, are the old ones: open the new ones with the new device key.
    auto keys = unlock_identity_with_device_key(pending->reach.blob,
                                                std::span<const std::uint8_t, 32>(pending->device_key.data(), 32),
                                                pending->reach.sealed_identity);
    // The files already hold the new reach, so a failed unlock clears the identity instead of
    // leaving the old one, and the change is still reported.
    if (keys) session.identity = std::move(*keys);
    else session.identity.reset();
    changed = true;
  } else {
    OLVA_TRY(remove_pending(session.profile));
  }
  crypto::wipe(pending->device_key);
  return changed;
}

}  // namespace olva::client::account
