#include "base/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace olva::base {

bool is_loopback_host(std::string_view host) {
  in6_addr v6{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // Brackets hold an IPv6 address only.
    const std::string inner(host.substr(1, host.size() - 2));
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  constexpr std::string_view kName = "localhost";
  if (host.size() == kName.size()) {
    bool same = true;
    for (std::size_t i = 0; i < host.size(); ++i) same = same && (host[i] | 0x20) == kName[i];
    if (same) return true;
  }
  // inet_pton takes only the full dotted form ("127.1" and "0x7f.0.0.1" are no addresses to it).
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace olva::base
