#pragma once
// Value readers shared by the grammars: each returns why a typed value is refused, or nothing.

#include <optional>
#include <string>
#include <string_view>

namespace olva::cli::grammar {

/// An unsigned 64-bit decimal number with an optional leading plus sign.
std::optional<std::string> check_u64(std::string_view value);

/// A signed 64-bit decimal number with an optional leading sign.
std::optional<std::string> check_i64(std::string_view value);

/// An IP socket address: "a.b.c.d:port" or "[v6]:port", the IPv6 form with an optional "%zone" number.
std::optional<std::string> check_socket_address(std::string_view value);

}  // namespace olva::cli::grammar
