#pragma once
// The local endpoint of a pane: a Unix socket. Both the pane's server and its clients derive the
// socket they use from the endpoint path the same way.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace olva::base {

/// The socket path for an endpoint path: the path itself, or, when it is too long to bind (more
/// than 107 bytes), `<runtime dir>/<first 32 hex digits of sha256(path)>.sock`.
Result<std::filesystem::path> pipe_name_for_path(const std::filesystem::path& endpoint);

/// Connects to the socket as a client, in blocking mode, and checks that its peer runs as this
/// user; returns the connected descriptor.
Result<int> connect_local_endpoint(const std::filesystem::path& socket_path);

}  // namespace olva::base
