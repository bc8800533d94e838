/*
 * Works out the URL at which an app is reached, with one branch for each kind of web access.
 */
#include "core/machines/web_origin.h"

namespace olva::core::machines {

std::string web_origin_url(const WebAccess& access, std::uint16_t app_port) {
  using namespace web_access;
  if (const auto* p = std::get_if<Private>(&access)) {
    // Returned as given, without the port.
    if (p->externalUrl) return *p->externalUrl;
    return "http://127.0.0.1:" + std::to_string(p->port.value_or(app_port));
  }
  if (const auto* p = std::get_if<Public>(&access)) return "https://" + p->domain;
  if (const auto* g = std::get_if<Gateway>(&access)) return "https://" + g->domain;
  if (const auto* t = std::get_if<Tailnet>(&access))
    return "https://" + t->domain + ":" + std::to_string(t->port.value_or(app_port));
  // std::get throws on any other kind, so a new one needs its own branch above.
  return "https://" + std::get<TailnetService>(access).domain;
}

}  // namespace olva::core::machines
