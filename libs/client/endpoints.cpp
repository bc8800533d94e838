/*
 * Wraps the service's HTTP endpoints in typed calls: a path is built, a request helper sends it
 * and decodes the answer, and a failure at either step comes back as the error. Calls on one
 * organization take their path from org_path. Device sign-in is the flow that runs over time: the
 * grant from start_device_sign_in goes to poll_device_sign_in, which loops against a PollClock
 * until a decision, an error or the expiry.
 */
#include "client/endpoints.h"

#include <algorithm>
#include <thread>

#include "client/api.h"
#include "client/path.h"

namespace olva::client {
namespace {

// The org id is escaped as a single segment, so a slash in it cannot add segments, while rest is
// literal text and brings its own leading slash: org-1 with /members gives /v1/orgs/org-1/members.
ClientResult<std::string> org_path(std::string_view org, std::string_view rest) {
  return ApiPath("/v1/orgs").id(org).lit(rest).build();
}

}  // namespace

ClientResult<WhoAmI> fetch_whoami(const ApiClient& client) { return api_get<WhoAmI>(client, "/v1/whoami"); }

ClientResult<BackupStorageStatus> fetch_backup_storage(const ApiClient& client, std::string_view org) {
  return api_get<BackupStorageStatus>(client, OLVA_TRY(org_path(org, "/backup-storage")));
}

ClientResult<Directory> fetch_org_members(const ApiClient& client, std::string_view org) {
  return api_get<Directory>(client, OLVA_TRY(org_path(org, "/members")));
}

ClientResult<DirectoryBrief> fetch_org_members_brief(const ApiClient& client, std::string_view org) {
  return api_get<DirectoryBrief>(client, OLVA_TRY(org_path(org, "/members")));
}

ClientResult<History> fetch_account_key_history(const ApiClient& client, std::string_view account_id) {
  return api_get<History>(client, OLVA_TRY(ApiPath("/v1/accounts").id(account_id).lit("/keys").build()));
}

ClientResult<VaultSnapshot> fetch_vault_snapshot(const ApiClient& client, std::string_view org) {
  return api_get<VaultSnapshot>(client, OLVA_TRY(org_path(org, "/snapshot")));
}

ClientResult<Catalog> fetch_model_catalog(const ApiClient& client, std::string_view org) {
  return api_get<Catalog>(client, OLVA_TRY(org_path(org, "/ai")));
}

ClientResult<GrantStarted> start_device_sign_in(const ApiClient& client, const DeviceStart& request) {
  return api_post<GrantStarted>(client, "/v1/device/start", request);
}

PollClock system_poll_clock() {
  return PollClock{
      [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
      [] {
        // Wall-clock time is needed, because the value is compared with expires_at, which counts
        // Unix milliseconds; a steady clock has no such epoch.
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
      },
  };
}

ClientResult<Granted> poll_device_sign_in(const ApiClient& client, const GrantStarted& grant, const PollClock& clock) {
  const ClientError expired = ClientError::api(408, "that request expired; start signing in again");
  for (;;) {
    // Checked before each poll, so a grant past its expiry costs no request. The comparison is
    // strict: a poll in the very millisecond of expires_at still goes out.
    if (clock.now_ms() > grant.expires_at) return fail(expired);
    // A failed request ends the wait at once; it is not retried here.
    auto result = OLVA_TRY(api_post<PollResult>(client, "/v1/device/poll", DevicePoll{grant.device_code}));
    if (auto* granted = std::get_if<Granted>(&result)) return std::move(*granted);
    if (std::holds_alternative<Denied>(result)) return fail(ClientError::api(403, "that request was declined"));
    // Pending matches none of the three checks and falls through to the sleep, where an interval
    // of 0 waits 1 second and one of 300 waits 60.
    if (std::holds_alternative<Expired>(result)) return fail(expired);
    // The service's interval is clamped: no busy polling, and no wait past a minute.
    clock.sleep(std::chrono::seconds(std::clamp<std::int64_t>(grant.interval, 1, 60)));
  }
}

ClientResult<std::vector<Asking>> list_device_requests(const ApiClient& client) {
  return api_get<std::vector<Asking>>(client, "/v1/account/device-requests");
}

ClientResult<DeviceLookup> look_up_device_request(const ApiClient& client, std::string_view user_code) {
  return api_post<DeviceLookup>(client, "/v1/device/lookup", DeviceLookupRequest{std::string(user_code)});
}

ClientResult<SsoStatus> fetch_sso_connection(const ApiClient& client, std::string_view org) {
  return api_get<SsoStatus>(client, OLVA_TRY(org_path(org, "/sso/connection")));
}

ClientResult<SsoStatus> set_sso_connection(const ApiClient& client, std::string_view org,
                                           const std::optional<SsoConnectionWrite>& connection) {
  auto path = OLVA_TRY(org_path(org, "/sso/connection"));
  if (connection) return api_put<SsoStatus>(client, path, *connection);
  return api_delete<SsoStatus>(client, path);
}

}  // namespace olva::client
