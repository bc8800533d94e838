#pragma once
// Finding the running panes of this computer: list the endpoint files of the panes folders, ask
// each endpoint to describe itself (16 at a time, 5 seconds each), and remove the endpoints where
// nothing runs any more.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "core/pane/protocol/response.h"

namespace olva::core::pane {

inline constexpr std::size_t kProbesAtOnce = 16;
inline constexpr std::chrono::seconds kProbeLimit{5};

/// A running pane: its endpoint and its answer to `describe`.
struct PaneDescription {
  std::filesystem::path endpoint;
  protocol::Response answer;
};

/// True for a file name whose extension (after a last '.' that is not its first character) is
/// exactly "sock".
bool is_endpoint_file_name(std::string_view name);

/// The endpoint files of one folder, in listing order; nothing when it cannot be read.
std::vector<std::filesystem::path> list_endpoint_files(const std::filesystem::path& folder);

/// Asks one endpoint; removes its file when nobody listens there. None unless it answered.
base::async::Task<std::optional<PaneDescription>> probe_endpoint(std::filesystem::path endpoint,
                                                                std::chrono::milliseconds limit = kProbeLimit);

/// Asks every endpoint, at most 16 at a time; the answers in the order they finished.
base::async::Task<std::vector<PaneDescription>> probe_endpoints(std::vector<std::filesystem::path> endpoints,
                                                               std::chrono::milliseconds limit = kProbeLimit);

/// The running panes of a session: its folder's endpoints, then the "local-" endpoints of the
/// top panes folder.
base::async::Task<std::vector<PaneDescription>> list_running_panes(std::filesystem::path panes_folder,
                                                                  std::string session);

}  // namespace olva::core::pane
