#pragma once
// Switching what a pane of the workspace layout shows, in place: the pane keeps its id, label and
// place; its old program is asked to quit, a new terminal runs the new program, the layout names
// it, and the old terminal is ended. A switch that fails once the new terminal is started closes
// the pane rather than leave it half switched.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/result.h"
#include "core/pane/channel/pane_helpers.h"

namespace olva::core::pane {

/// How long the old program has to stop serving the pane.
inline constexpr std::chrono::seconds kSwitchCloseLimit{8};

/// `~`, `~/...` and `~\...` with this computer's home folder; other paths unchanged. Fails with
/// "This machine has no home folder" (not_found).
base::Result<std::string> expand_home_folder(std::string_view path);

/// Makes the pane run `command` as a pane of `kind`, in `folder` (none: the folder the session
/// records for the pane). The failure's text is the one to show.
base::async::Task<base::Result<void>> switch_pane(std::string pane_id, std::optional<std::string> machine,
                                                  std::vector<std::string> command, protocol::PaneKind kind,
                                                  std::optional<std::string> folder);

}  // namespace olva::core::pane
