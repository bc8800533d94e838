#pragma once
// The program's commands around the server: start it in the background, and relay standard
// input and output to it.

#include <filesystem>
#include <string>

#include "base/result.h"

namespace olva::wexel_core {

/// Who is at an endpoint: nobody, a core that answers the hello (within about two seconds), or
/// a process that accepts connections but does not answer as a core.
enum class Answer { nothing, core, stranger };
Answer probe(const std::filesystem::path& endpoint);
bool server_answers(const std::filesystem::path& endpoint);

/// `server start`: returns at once when the session's server answers; otherwise starts one in the
/// background and returns once it accepts connections.
base::Result<void> start_server();

/// `connect`: starts the session's server when needed, then copies standard input to the socket
/// and the socket to standard output until either side ends.
base::Result<void> relay_stdio();

}  // namespace olva::wexel_core
