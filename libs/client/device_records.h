#pragma once
// Device sign-in by code: the new device's grant and polls, and the approving device's view.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace olva::client {

/// The answer of POST /v1/device/start.
struct GrantStarted {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::int64_t expires_at = 0;  ///< Unix milliseconds
  std::int64_t interval = 0;    ///< whole seconds between polls
};
OLVA_JSON_RECORD(GrantStarted, device_code, user_code, verification_uri, expires_at, interval)

struct Pending {};
OLVA_JSON_RECORD(Pending)
struct Denied {};
OLVA_JSON_RECORD(Denied)
struct Expired {};
OLVA_JSON_RECORD(Expired)
/// The approved sign-in's session.
struct Granted {
  std::string token;
  std::string account_id;
  std::int64_t expires_at = 0;
  std::vector<std::string> scopes;
};
OLVA_JSON_RECORD(Granted, token, account_id, expires_at, scopes)

/// The answer of POST /v1/device/poll, tagged by "state".
struct PollResult : std::variant<Pending, Denied, Expired, Granted> {
  using variant::variant;
};
OLVA_JSON_UNION(PollResult, base::json::internally_tagged("state"))

/// One device waiting for approval (GET /v1/account/device-requests).
struct Asking {
  std::string label;
  std::string fingerprint;
  std::vector<std::uint8_t> public_key;
  std::string reach;  ///< "full" or "scoped"
  std::optional<std::string> reach_org;
  std::string user_code;
  std::optional<std::string> invite_proof;
};
OLVA_JSON_RECORD(Asking, label, fingerprint, public_key, reach, reach_org, user_code, (invite_proof, base::json::defaulted))

/// The answer of POST /v1/device/lookup.
struct DeviceLookup {
  std::string label;
  std::string fingerprint;
  std::vector<std::uint8_t> public_key;
  std::string reach;
  std::optional<std::string> reach_org;
};
OLVA_JSON_RECORD_NAMED(DeviceLookup, "Looked", label, fingerprint, public_key, reach, (reach_org, base::json::defaulted))

/// Whether a device reach text means one organization only.
inline bool is_scoped_reach(std::string_view reach) { return reach == "scoped"; }

/// The body of POST /v1/device/start.
struct DeviceStart {
  std::string label;
  std::string kind;
  std::string reach;
  std::optional<std::string> reach_org;
  std::vector<std::uint8_t> device_public;
  std::string device_fingerprint;
};
OLVA_JSON_RECORD(DeviceStart, label, kind, reach, (reach_org, base::json::skip_empty), device_public,
                 device_fingerprint)

/// The body of POST /v1/device/poll.
struct DevicePoll {
  std::string device_code;
};
OLVA_JSON_RECORD(DevicePoll, device_code)

/// The body of POST /v1/device/lookup.
struct DeviceLookupRequest {
  std::string user_code;
};
OLVA_JSON_RECORD(DeviceLookupRequest, user_code)

}  // namespace olva::client
