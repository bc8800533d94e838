#pragma once
// The notification source of one terminal session: 64 hexadecimal digits kept in the session's
// notification folder (`<olva home>/notifications/<sha256 of the socket path>`), made once from
// 32 random bytes and read under that folder's "source.lock".

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace olva::client {

/// `<olva home>/notifications/<64 lowercase hex of sha256(socket path)>` (not created).
std::filesystem::path notification_source_folder(std::string_view socket);

/// The session's source, made and stored (temporary file, then rename) when missing; "Notification
/// source is invalid" for a stored text that is not 64 hexadecimal digits.
base::Result<std::string> notification_source(std::string_view socket);

}  // namespace olva::client
