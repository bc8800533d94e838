#pragma once
// Telling a lasting outage of the service from a passing failure: the service has failed for more
// than 9 seconds with no success in between, and a request outside a health probe noticed it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "client/reachability.h"

namespace olva::core::conversation {

/// A lasting outage as the host reports it.
struct OutageReport {
  std::string host;
  std::string reason;
  std::chrono::system_clock::time_point since;
  bool operator==(const OutageReport&) const = default;
};

/// The host of a base address when it parses as a URL with a host, else the whole text.
std::string service_host_text(std::string_view base);

/// The report for an outage (as the service's record holds it) at `now`; none when there is no
/// outage, no request noticed it, or it is 9 whole seconds old or younger.
std::optional<OutageReport> lasting_outage(const std::optional<client::Outage>& outage, std::string_view base,
                                           std::chrono::steady_clock::time_point now);

/// The same for the service's own record, now.
std::optional<OutageReport> lasting_outage(const client::ServerReachability& record, std::string_view base);

}  // namespace olva::core::conversation
