#pragma once
// URLs read by the WHATWG URL Standard's rules, as browsers read them: special schemes (http,
// https, ws, wss, ftp, file) with their hosts made canonical (lowercase domains, IDNA, IPv4 in
// all its numeric forms, compressed IPv6), dot segments removed, and what needs it
// percent-encoded; other schemes with opaque hosts and paths. Only absolute URLs: there is no
// base to resolve against. Checked against Node's `URL`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace olva::base {

/// One parsed URL, every part in its serialized (percent-encoded) form.
struct Url {
  std::string scheme;  // lowercase, without ":"
  std::string username;
  std::string password;
  /// The host as serialized (an IPv6 address in brackets); empty for an empty host, none when the
  /// URL has no authority at all.
  std::optional<std::string> host;
  /// The explicit port; none when absent or the scheme's default.
  std::optional<std::uint16_t> port;
  /// The path's segments, or (when `opaque_path`) the one opaque path in path[0].
  std::vector<std::string> path;
  bool opaque_path = false;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  /// The explicit port, else the scheme's default port.
  std::optional<std::uint16_t> port_or_default() const;
  /// The path as serialized ("/a/b", or the opaque path).
  std::string pathname() const;
  /// The whole URL as serialized.
  std::string href() const;
};

/// The default port of a special scheme (none for file and the other schemes).
std::optional<std::uint16_t> default_port(std::string_view scheme);

/// Reads `input` as an absolute URL. The error's message says what is wrong ("invalid host",
/// "invalid port", "relative URL without a base", ...).
Result<Url> parse_url(std::string_view input);

/// `application/x-www-form-urlencoded` decoding of one name or value: "+" is a space, percent
/// escapes are decoded, invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);

/// `application/x-www-form-urlencoded` encoding of one name or value: ASCII letters, digits and
/// "*-._" kept, a space as "+", every other byte percent-encoded.
std::string form_encode(std::string_view text);

}  // namespace olva::base
