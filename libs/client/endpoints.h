#pragma once
// The service's endpoints as calls: each builds its path (ids escaped), sends through the request
// layer and reads its record.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/account_records.h"
#include "client/api_client.h"
#include "client/client_error.h"
#include "client/device_records.h"
#include "client/keylog.h"
#include "client/org_records.h"
#include "client/sso_records.h"
#include "client/storage_records.h"
#include "client/vault_records.h"
#include "client/whoami_records.h"

namespace olva::client {

ClientResult<WhoAmI> fetch_whoami(const ApiClient& client);
ClientResult<BackupStorageStatus> fetch_backup_storage(const ApiClient& client, std::string_view org);
ClientResult<Directory> fetch_org_members(const ApiClient& client, std::string_view org);
/// The members answer read as `DirectoryBrief` (e-mail, active, service name).
ClientResult<DirectoryBrief> fetch_org_members_brief(const ApiClient& client, std::string_view org);
ClientResult<History> fetch_account_key_history(const ApiClient& client, std::string_view account_id);
ClientResult<VaultSnapshot> fetch_vault_snapshot(const ApiClient& client, std::string_view org);
ClientResult<Catalog> fetch_model_catalog(const ApiClient& client, std::string_view org);

ClientResult<GrantStarted> start_device_sign_in(const ApiClient& client, const DeviceStart& request);

/// Waits for a device sign-in to be decided, polling every `interval` seconds until `expires_at`.
/// `sleep` waits (tests shorten it); `now_ms` reads the clock in Unix milliseconds.
struct PollClock {
  std::function<void(std::chrono::seconds)> sleep;
  std::function<std::int64_t()> now_ms;
};
PollClock system_poll_clock();
ClientResult<Granted> poll_device_sign_in(const ApiClient& client, const GrantStarted& grant,
                                          const PollClock& clock = system_poll_clock());

ClientResult<std::vector<Asking>> list_device_requests(const ApiClient& client);
ClientResult<DeviceLookup> look_up_device_request(const ApiClient& client, std::string_view user_code);

ClientResult<SsoStatus> fetch_sso_connection(const ApiClient& client, std::string_view org);
/// PUT the declared connection, or DELETE it when there is none.
ClientResult<SsoStatus> set_sso_connection(const ApiClient& client, std::string_view org,
                                           const std::optional<SsoConnectionWrite>& connection);

}  // namespace olva::client
