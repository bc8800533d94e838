#pragma once
// The certificate request a device sends to its organization's SSH certificate issuer. The issuer
// verifies a signature over the record's byte form, so that form is exact.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "core/pane/protocol/records.h"

namespace olva::core::pane::protocol::issuer {

/// A device's id: lowercase hex derived from its identity key.
struct DeviceId {
  std::string hex;
  friend bool operator==(const DeviceId&, const DeviceId&) = default;
};
OLVA_JSON_NEWTYPE(DeviceId, hex)

/// A short-lived certificate asked for one key, one machine and one authority.
struct Request {
  std::string org;
  std::string authority;
  std::string machine;
  DeviceId device;
  std::string public_key;
  std::int64_t expires = 0;
  friend bool operator==(const Request&, const Request&) = default;
};
OLVA_JSON_RECORD(Request, org, authority, machine, device, public_key, expires)

/// The signed bytes: compact JSON, keys in order, minimal escapes, UTF-8 as itself.
std::string byte_form(const Request& request);

/// Reads the record from the envelope's value; unlike other records, a key it does not name is
/// refused ("unknown field `comment`, expected one of ...").
base::Result<Request> read_request(const json::Value& value);

/// The issuer's freshness and address check: `org` and `authority` its own, now <= expires <= now + 60.
base::Result<void> check_request(const Request& request, std::string_view org, std::string_view authority,
                                 std::int64_t now);

/// When a device's request stops being valid: now (whole seconds, 0 before 1970) plus 30.
std::int64_t request_expiry(std::int64_t now_seconds);

}  // namespace olva::core::pane::protocol::issuer
