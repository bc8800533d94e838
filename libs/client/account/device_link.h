#pragma once
// What a person types or pastes on the approving device: a user code, or a device link
// ("olva://connect?code=..&server=..&key=..") that carries one.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace olva::client::account {

/// What a typed code or link names.
struct DeviceLink {
  std::string code;                                ///< "ABCD-EFGH"
  std::optional<std::string> server;               ///< in the form of normalize_server_address
  std::optional<std::array<std::uint8_t, 16>> key;  ///< carried for the caller
};

/// The canonical user code ("ABCD-1234") of a text, white space and '-' dropped; none when what is
/// left is not eight ASCII letters or digits.
std::optional<std::string> normalize_user_code(std::string_view text);

/// An http(s) service address in its serialized form (scheme and host lower-cased, default port
/// left out) without trailing '/'; none with a user, password, query or fragment.
std::optional<std::string> normalize_server_address(std::string_view text);

/// A device link: scheme "olva", host "connect", empty path or "/", nothing else but a query of
/// `code` (required), `server` and `key` (32 hex digits), each at most once.
std::optional<DeviceLink> parse_device_link(std::string_view text);

/// The code or link typed on this device, refused when it belongs to another service than `own`:
/// "Enter the device code or link shown by the other device." or "This device link belongs to a
/// different Olva server (<server>). Sign in to that server before linking it."
base::Result<DeviceLink> resolve_device_code_or_link(std::string_view text, std::string_view own);

}  // namespace olva::client::account
