#pragma once
// Whether a host is this computer itself: the one check behind every "loopback only" rule (plain
// http to a service, a typed browser address, a test server's address).

#include <string_view>

namespace olva::base {

/// True for "localhost" (any case), an IPv4 literal in 127.0.0.0/8 and the IPv6 literal ::1, bare
/// or in brackets ("[::1]"). Only literals count: "127.example.com" is a name like any other.
bool is_loopback_host(std::string_view host);

}  // namespace olva::base
