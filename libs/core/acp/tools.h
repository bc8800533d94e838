#pragma once
// The tool servers offered to an agent: this program's own tool server (the relay form
// `--mcp-bridge` to a conversation's endpoint) and the computer-control driver, offered only on
// this computer while the desktop session runs.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "acp/schema.h"
#include "base/async/child.h"
#include "base/async/runtime.h"
#include "base/result.h"
#include "core/pane/protocol/pane_records.h"

namespace olva::core::acp {

/// One "olva-browser" entry running this program as `--mcp-bridge <endpoint>`, when this program
/// is named exactly "olva" (or "olva.exe"); none otherwise.
std::vector<olva::acp::McpServer> browser_tool_servers(const std::filesystem::path& endpoint,
                                                      const std::optional<std::filesystem::path>& running_program);

/// The folders searched for outside programs: `XDG_BIN_HOME`, `LOCALAPPDATA`/Programs/Olva/bin,
/// the product's node/bin data folder, /opt/homebrew/bin, /usr/local/bin,
/// /home/linuxbrew/.linuxbrew/bin, /usr/bin, then `PATH`; consecutive repeats dropped.
std::vector<std::string> tool_search_dirs();

/// The folders an adapter agent gets on its `PATH`: this process's `PATH`, then tool_search_dirs()
/// (so `PATH` comes twice: first it wins, and the standard folders still follow it).
std::vector<std::string> agent_program_search_path();

/// The first `<folder>/<name>` that exists and is not a folder.
std::optional<std::filesystem::path> find_tool_in_dirs(const std::vector<std::string>& folders, std::string_view name);

/// Reads a captured desktop request (`olva-desktop <action>`): its status, or why the request
/// failed or its reply could not be read.
base::Result<pane::protocol::DesktopStatus> read_desktop_status_reply(const base::async::Output& output);

/// The "cua" entry when `cua-driver` is found and the desktop session is running (or there is no
/// `olva-desktop` to ask); a failed check is logged as a warning and offers nothing.
base::async::Task<std::optional<olva::acp::McpServer>> offer_computer_control();

/// The path of the running program.
std::optional<std::filesystem::path> running_program_path();

}  // namespace olva::core::acp
