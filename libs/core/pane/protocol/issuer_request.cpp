/*
 * Writes, reads and checks the signing request record. The byte form is the record's JSON text, so
 * changing the field order or the escaping would break signatures made over the earlier form.
 */
#include "core/pane/protocol/issuer_request.h"

#include <algorithm>

#include "base/json/record.h"

namespace olva::core::pane::protocol::issuer {

namespace {
constexpr std::string_view kKeys[] = {"org", "authority", "machine", "device", "public_key", "expires"};
}

std::string byte_form(const Request& request) { return json::write(request); }

base::Result<Request> read_request(const json::Value& value) {
  // Only an object has names to check; an array goes straight to the record reader, which takes
  // the fields by position.
  if (const json::Object* o = value.get_object()) {
    for (const json::Member& m : *o) {
      if (std::find(std::begin(kKeys), std::end(kKeys), m.key) != std::end(kKeys)) continue;
      std::string message = "unknown field `" + m.key + "`, expected one of ";
      for (std::size_t i = 0; i < std::size(kKeys); ++i) message += (i ? ", `" : "`") + std::string(kKeys[i]) + "`";
      return base::fail(base::ErrorKind::parse, std::move(message));
    }
  }
  return json::read<Request>(value);
}

base::Result<void> check_request(const Request& request, std::string_view org, std::string_view authority,
                                 std::int64_t now) {
  if (request.org != org || request.authority != authority || request.expires < now ||
      request.expires - now > 60)
    return base::fail(base::ErrorKind::invalid_input, "the signing request is expired or addressed to another issuer");
  return {};
}

// Thirty seconds is half of what check_request allows, so a device clock up to 30 seconds ahead or
// behind still passes.
std::int64_t request_expiry(std::int64_t now_seconds) { return (now_seconds < 0 ? 0 : now_seconds) + 30; }

}  // namespace olva::core::pane::protocol::issuer
