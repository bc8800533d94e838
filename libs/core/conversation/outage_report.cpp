/*
 * Turns the service's recorded outage into a report. The overload that takes the record only reads
 * the outage and the steady clock; the other one decides.
 */
#include "core/conversation/outage_report.h"

#include "base/url.h"

namespace olva::core::conversation {

std::string service_host_text(std::string_view base) {
  auto url = base::parse_url(base);
  if (url && url->host && !url->host->empty()) return *url->host;
  return std::string(base);
}

std::optional<OutageReport> lasting_outage(const std::optional<client::Outage>& outage, std::string_view base,
                                           std::chrono::steady_clock::time_point now) {
  if (!outage || !outage->noticed) return std::nullopt;
  // A start later than now counts as age zero instead of a negative one.
  const auto age = now > outage->since ? now - outage->since : std::chrono::steady_clock::duration::zero();
  // The cast drops the fraction: 9.9 s counts as 9 and gives no report, 10 s gives one.
  if (std::chrono::duration_cast<std::chrono::seconds>(age).count() <= 9) return std::nullopt;
  return OutageReport{service_host_text(base), outage->reason, outage->since_wall};
}

std::optional<OutageReport> lasting_outage(const client::ServerReachability& record, std::string_view base) {
  return lasting_outage(record.outage(), base, std::chrono::steady_clock::now());
}

}  // namespace olva::core::conversation
