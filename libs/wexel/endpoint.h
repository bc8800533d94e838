#pragma once
// Where the terminal-session server of a session listens; the server and its clients both take the
// path from here:
//   1. `WX_SOCKET` when set and not empty, for every session;
//   2. else the top-level `socket` string of `${XDG_CONFIG_HOME:-~/.config}/wexel-core/config.toml`;
//   3. else `${XDG_RUNTIME_DIR:-/tmp/olva-<uid>}/olva/wexel-core-<user>-<session>.sock`, where <user>
//      is `USER` with everything but ASCII letters and digits removed.
// A path longer than a Unix socket can hold (107 bytes) is bound at
// `${XDG_RUNTIME_DIR:-/tmp/olva-<uid>}/olva/<first 32 hex of sha256(path)>.sock` instead
// (`base::pipe_name_for_path`, which every side shares).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace olva::wexel {

/// The session name as used in paths: trimmed, "default" when empty; refused when it cannot be a
/// folder name ("." and "..", control characters, any of / \ : * ? " < > |).
base::Result<std::string> session_name(std::string_view raw);

/// The session name of this process: `WX_SESSION`, else "default".
base::Result<std::string> session_from_env();

/// The endpoint path of a session (rules above), before the long-path rule.
base::Result<std::filesystem::path> core_endpoint(std::string_view session);

/// The endpoint of this process's session: `core_endpoint(session_from_env())`.
base::Result<std::filesystem::path> wexel_endpoint_path();

/// The `socket` value of a config.toml text, or empty when it sets none (or does not parse).
std::string socket_from_config(std::string_view toml_text);

}  // namespace olva::wexel
