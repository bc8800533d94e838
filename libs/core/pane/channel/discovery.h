#pragma once
// Finding the running panes of this computer: list the endpoint files of the panes folders, ask
// each endpoint to describe itself (16 at a time, 5 seconds each), and remove the endpoints where
// nothing runs any more.

#include <chrono>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/runtime.h"
#include "core/pane/channel/link.h"
#include "core/pane/protocol/response.h"

namespace olva::core::pane {

inline constexpr std::size_t kProbesAtOnce = 16;
inline constexpr std::chrono::seconds kProbeLimit{5};

/// One pane of a listing: the record its answer to `describe` carries, by the pane's kind.
struct ListedPane : std::variant<protocol::Summary, protocol::BrowserSummary, protocol::MachineSummary,
                                 protocol::FilesSummary, protocol::RemoteSummary> {
  using variant::variant;
};

/// The pane id a listed pane carries: the listing's sort key.
const std::string& listed_pane_id(const ListedPane& pane);

/// The pane an answer to `describe` tells of; none is the stream ending first. `error` is `said`,
/// any other answer (and none) `closed`.
std::expected<ListedPane, PaneSessionError> listed_pane_from_answer(std::optional<protocol::Response> answer);

/// One entry handed to finish_pane_listing: the endpoint's file name, the endpoint the local
/// listing carries along, and the pane.
struct PaneListingEntry {
  std::string file_name;
  std::filesystem::path endpoint;
  ListedPane pane;
};

/// The panes in order of their ids (compared as bytes, a stable sort), each id once: of entries
/// with one id, the first given stays.
std::vector<ListedPane> finish_pane_listing(std::vector<PaneListingEntry> entries);

/// A running pane: its endpoint and what it told of itself.
struct PaneDescription {
  std::filesystem::path endpoint;
  ListedPane pane;
};

/// The descriptions of a discovery in the listing's order: by pane id, each id once, the first
/// found staying.
std::vector<PaneDescription> order_running_panes(std::vector<PaneDescription> found);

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

/// The running panes of a session (its folder's endpoints, then the "local-" endpoints of the
/// top panes folder), in order of their ids.
base::async::Task<std::vector<PaneDescription>> list_running_panes(std::filesystem::path panes_folder,
                                                                  std::string session);

}  // namespace olva::core::pane
