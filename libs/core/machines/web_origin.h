#pragma once
// How a machine service's web app is reached (`WebAccess`, kept in `modules/olva/web.json`) and the
// one origin it answers on.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json/record.h"

namespace olva::core::machines {

namespace web_access {
/// Reached on this machine's loopback port, or through an external address the person gives.
struct Private {
  std::optional<std::uint16_t> port;
  std::optional<std::string> externalUrl;
  bool privateHttps = false;
};
OLVA_JSON_RECORD(Private, (port, base::json::defaulted | base::json::skip_empty),
                 (externalUrl, base::json::defaulted | base::json::skip_empty),
                 (privateHttps, base::json::defaulted | base::json::skip_empty))
/// A public domain.
struct Public {
  std::string domain;
};
OLVA_JSON_RECORD(Public, domain)
/// A domain behind a gateway provider.
struct Gateway {
  std::string domain;
  std::string provider;
};
OLVA_JSON_RECORD(Gateway, domain, provider)
/// A tailnet name, with the port the app is reached on.
struct Tailnet {
  std::string domain;
  std::optional<std::uint16_t> port;
};
OLVA_JSON_RECORD(Tailnet, domain, (port, base::json::defaulted | base::json::skip_empty))
/// Who may reach a tailnet service.
enum class Audience { machine_users, tailnet_members };
OLVA_JSON_ENUM(Audience, "machine_users", "tailnet_members")
/// A tailnet service advertised by tagged hosts.
struct TailnetService {
  std::string domain;
  std::vector<std::string> hostTags;
  Audience audience = Audience::machine_users;
};
OLVA_JSON_RECORD(TailnetService, domain, hostTags, audience)
}  // namespace web_access

/// A web app's network access, tagged by "access".
struct WebAccess : std::variant<web_access::Private, web_access::Public, web_access::Gateway, web_access::Tailnet,
                                web_access::TailnetService> {
  using variant::variant;
};
OLVA_JSON_UNION_NAMES(WebAccess, base::json::internally_tagged("access"), "private", "public", "gateway", "tailnet",
                      "tailnet_service")

/// The origin the app answers on, taken as written (no normalisation).
std::string web_origin_url(const WebAccess& access, std::uint16_t app_port);

}  // namespace olva::core::machines
