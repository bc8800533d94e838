/*
 * Keeps a profile's sign-in on disk and turns it into a session in memory. Saving runs through
 * clean_up_for_account, which clears what another account left behind before the new file is
 * written. Opening reads the file back and gives a client that carries its token; the identity
 * stays locked until another step unseals it.
 */
#include "client/account/session.h"

#include <system_error>

#include "base/fs.h"

namespace olva::client::account {
namespace fs = std::filesystem;

namespace {

fs::path session_path(const AccountProfile& profile) { return profile.dir / "session.json"; }

}  // namespace

ClientResult<std::optional<Session>> read_session_file(const AccountProfile& profile) {
  auto text = OLVA_TRY_MAP(base::read_file_if_exists(session_path(profile)), ClientError::io);
  if (!text) return std::optional<Session>();
  auto session = base::json::read<Session>(*text);
  // A file that exists but does not parse is an error here, while a missing one gives an empty
  // result.
  if (!session) return fail(ClientError::json(session.error().message));
  return std::optional<Session>(std::move(*session));
}

ClientResult<void> clean_up_for_account(const AccountProfile& profile, const std::string& account_id) {
  auto saved = read_session_file(profile);
  if (!saved || !*saved || (*saved)->account_id == account_id) return {};
  // The key goes first and session.json last: if the key cannot be deleted, the file still names
  // the old account and the next call tries again.
  OLVA_TRY(delete_device_key(profile));
  std::error_code ec;
  fs::remove_all(profile.dir / "last-known", ec);
  // The old account's session goes too, so that the save which follows a new device key finds no
  // other account and cannot remove that key again.
  fs::remove(session_path(profile), ec);
  if (ec) return fail(ClientError::io(base::os_error("cannot remove " + session_path(profile).string(), ec.value())));
  return {};
}

ClientResult<void> save_session_file(const AccountProfile& profile, const Session& session) {
  OLVA_TRY(clean_up_for_account(profile, session.account_id));
  return write_file_synced(session_path(profile), base::json::write_pretty(session));
}

ClientResult<void> save_recent_profile(const AccountProfile& profile, const RecentProfile& recent) {
  return write_file_synced(profile.dir / "recent-profile.json", base::json::write(recent));
}

ClientResult<AccountSession> open_account_session(const AccountProfile& profile) {
  auto saved = OLVA_TRY(read_session_file(profile));
  if (!saved) return fail(ClientError::not_signed_in());
  AccountSession s;
  s.client = new_api_client(saved->server);
  s.client.token = saved->token;
  s.session = std::move(*saved);
  s.profile = profile;
  return s;
}

ClientResult<FullReach*> full_reach(Session& session) {
  auto* full = std::get_if<FullReach>(&session.reach);
  if (!full) return fail(ClientError::scoped_device());
  // Points into the given session, so it must not be used after the reach is replaced.
  return full;
}

}  // namespace olva::client::account
