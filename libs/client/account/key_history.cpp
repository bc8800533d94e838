/*
 * Decides whether an account's current public key may be used, by checking its signed history and
 * comparing it with the key this machine saw before. fetch_account_keys_checked fetches the
 * history, verifies it link by link, and then consults known-keys.json in the profile. A first key
 * is recorded as it comes; a different one is accepted only if the history also contains the
 * recorded one. The file is the only state, and writers take a lock around reading and rewriting
 * it.
 */
#include "client/account/key_history.h"

#include <chrono>

#include "base/fs.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "client/endpoints.h"
#include "crypto/purpose.h"
#include "crypto/signature.h"

namespace olva::client::account {

namespace {

std::filesystem::path known_keys_path(const AccountProfile& profile) { return profile.dir / "known-keys.json"; }

constexpr std::string_view kKeyChanged =
    "this account's key changed, and the history does not contain the key this machine saw before. a real "
    "rotation would carry it, signed. do not share anything with this account until you know why";

/// A history that does not hold together is refused input, whichever check found it.
base::Error history_fault(std::string text) { return base::Error(base::ErrorKind::invalid_input, std::move(text)); }
base::Error crypto_reason(const crypto::CryptoError& e) {
  return history_fault("crypto: " + crypto::crypto_error_message(e));
}

// A missing file reads as an empty object, but a damaged one is an error. Otherwise known accounts
// would look new, and the next write would drop their keys.
ClientResult<base::json::Object> read_known_keys(const AccountProfile& profile) {
  auto text = OLVA_TRY_MAP(base::read_file_if_exists(known_keys_path(profile)), ClientError::io);
  if (!text) return base::json::Object();
  auto value = base::json::parse(*text);
  if (!value) return fail(ClientError::json(value.error().message));
  const auto* object = value->get_object();
  if (!object) return fail(ClientError::json("known-keys.json is not a JSON object"));
  return *object;
}

}  // namespace

// Each entry after the first must be signed by the key just before it: with keys A, B and C, A
// signs B and B signs C. The result is the last key, C.
base::Result<Bytes> verify_key_history(const std::vector<KeyLogEntry>& entries) {
  auto log_fault = [](std::string_view text) { return base::fail(history_fault("key log: " + std::string(text))); };
  if (entries.empty()) return log_fault("no entries for that account");
  for (const auto& e : entries)
    if (e.account != entries.front().account) return log_fault("entries for more than one account");
  if (entries.front().signature)
    return log_fault("the first entry carries a signature, so this is not the start of the history");
  auto previous = OLVA_TRY_MAP(crypto::identity_public_from_bytes(entries.front().public_key), crypto_reason);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (!e.signature) return log_fault("a replacement key was not signed by the key it replaces");
    // The fixed 64-byte view below is only valid for exactly this size.
    if (e.signature->size() != 64) return base::fail(crypto_reason(crypto::CryptoError::bad_signature()));
    // The signed message covers the account as well as the new key, so a signature can't be moved
    // to another account's entry.
    auto message = crypto::key_attestation_message(e.account, e.public_key);
    OLVA_TRY_MAP(crypto::verify_with_context(previous, crypto::CryptoContext::KeyLogEntry, message,
                                             std::span<const std::uint8_t, 64>(e.signature->data(), 64)),
                 crypto_reason);
    // The new key takes over only after its own signature has been verified with the old one.
    previous = OLVA_TRY_MAP(crypto::identity_public_from_bytes(e.public_key), crypto_reason);
  }
  return entries.back().public_key;
}

ClientResult<std::optional<Bytes>> read_known_key(const AccountProfile& profile, const std::string& account_id) {
  auto known = OLVA_TRY(read_known_keys(profile));
  const auto* v = known.find(account_id);
  if (!v) return std::optional<Bytes>();
  auto key = base::json::read<Bytes>(*v);
  if (!key) return fail(ClientError::json(key.error().message));
  return std::optional<Bytes>(std::move(*key));
}

ClientResult<void> remember_known_key(const AccountProfile& profile, const std::string& account_id, const Bytes& key) {
  // Two processes looking accounts up at once must not lose each other's keys.
  auto lock = OLVA_TRY_MAP(base::FileLock::acquire(profile.dir / "known-keys.json.lock", std::chrono::seconds(10)),
                           ClientError::io);
  // Read under the lock; an earlier read could miss a key another process has just added, and the
  // write would lose it.
  auto known = OLVA_TRY(read_known_keys(profile));
  known.insert(account_id, base::json::to_value(key));
  return write_file_synced(known_keys_path(profile), base::json::write_pretty(base::json::Value(std::move(known))));
}

ClientResult<CheckedAccountKey> fetch_account_keys_checked(const AccountSession& session,
                                                           const std::string& account_id) {
  auto history = OLVA_TRY(fetch_account_key_history(session.client, account_id));
  auto current = verify_key_history(history.entries);
  if (!current) return fail(ClientError::key_history(account_id, std::move(current.error().message)));
  auto remembered = OLVA_TRY(read_known_key(session.profile, account_id));
  if (!remembered) {
    // If the key can't be recorded, the call fails rather than returning a key that was not
    // remembered.
    OLVA_TRY(remember_known_key(session.profile, account_id, *current));
  } else if (*remembered != *current) {
    bool seen = false;
    // With history A, B, C and A remembered, C is accepted and recorded. A history cut back to A
    // while B is remembered is refused, and the record stays as it was.
    for (const auto& e : history.entries) seen = seen || e.public_key == *remembered;
    if (!seen) return fail(ClientError::key_history(account_id, std::string(kKeyChanged)));
    OLVA_TRY(remember_known_key(session.profile, account_id, *current));
  }
  auto keys = crypto::identity_public_from_bytes(*current);
  if (!keys) return fail(ClientError::crypto(crypto::crypto_error_message(keys.error())));
  return CheckedAccountKey{std::move(*current), *keys};
}

}  // namespace olva::client::account
