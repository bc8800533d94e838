#pragma once
// Switching what a pane of the workspace layout shows, in place: the pane keeps its id, label and
// place; its old program is asked to quit, a new terminal runs the new program, the layout names
// it, and the old terminal is ended. A switch that fails once the new terminal is started closes
// the pane rather than leave it half switched.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "core/pane/channel/pane_helpers.h"

namespace olva::core::pane {

/// How long the old program has to stop serving the pane.
inline constexpr std::chrono::seconds kSwitchCloseLimit{8};

/// `~`, `~/...` and `~\...` with this computer's home folder; other paths unchanged. Fails with
/// "This machine has no home folder".
std::expected<std::string, std::string> expand_home_folder(std::string_view path);

/// Makes the pane run `command` as a pane of `kind`, in `folder` (none: the folder the session
/// records for the pane). The failure is the text to show.
base::async::Task<std::expected<void, std::string>> switch_pane(std::string pane_id, std::optional<std::string> machine,
                                                               std::vector<std::string> command, PaneContentKind kind,
                                                               std::optional<std::string> folder);

}  // namespace olva::core::pane
