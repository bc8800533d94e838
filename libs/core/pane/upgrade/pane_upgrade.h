#pragma once
// Moving panes to the prepared runtime of the console program: one pane in place (`olva pane
// upgrade <pane> [--restart]`), and every chat pane of this computer that can move by itself
// (`olva runtime --upgrade`).

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "core/pane/channel/link.h"
#include "core/pane/channel/pane_state.h"
#include "core/pane/protocol/response.h"
#include "core/pane/channel/version_check.h"
#include "core/pane/channel/pane_helpers.h"

namespace olva::core::pane {

/// How long a restarted pane has to come back as what it was.
inline constexpr std::chrono::seconds kUpgradeReturnLimit{8};


/// What a pane's answer to `describe` says it shows; none for any other answer.
std::optional<protocol::PaneKind> pane_kind_of_answer(const protocol::Response& answer);

/// Asks the pane to describe itself; its kind (none: no known kind) or the link's failure.
base::async::Task<std::expected<std::optional<protocol::PaneKind>, PaneSessionError>> describe_pane_kind(
    std::string pane_id, std::optional<std::string> machine);

/// A chat session moves by itself when it says it can, runs its agent on the pane's own machine,
/// and reports a version older than this build.
bool session_can_upgrade(const protocol::Summary& session);
bool session_can_upgrade(const PaneState& replica);

/// The arguments that reopen a browser pane at its page ("browser", the address, and "--remote"
/// with its machine when it browses through one); none for other kinds and app panels.
std::optional<std::vector<std::string>> browser_restart_arguments(const PaneState& replica, protocol::PaneKind kind);

/// Runs `executable --version` and gives the version it reports.
base::async::Task<base::Result<std::string>> check_replacement_binary(std::filesystem::path executable);

/// The prepared runtime for a pane's machine (none: this computer), checked to be this build.
base::async::Task<base::Result<std::string>> locate_upgrade_runtime(std::optional<std::string> machine);

/// Asks `describe` every 40 ms until the pane answers as `expected`; a pane of another kind fails
/// (kind other, never timed_out). Link failures are kept in `last_error` (the no-session failure
/// clears it). No time limit of its own.
base::async::Task<base::Result<void>> wait_for_pane_kind(std::string pane_id, std::optional<std::string> machine,
                                                         protocol::PaneKind expected,
                                                         std::shared_ptr<std::optional<std::string>> last_error);

/// Moves one pane to the prepared runtime without closing it. A chat pane is asked to replace
/// itself; a browser pane is reopened at its page, only when `restart` confirms it. The failure's
/// text (`to_string()`) is the one to show.
base::async::Task<base::Result<void>> upgrade_pane_in_place(std::string pane_id, std::optional<std::string> machine,
                                                            bool restart);

/// One chat pane that qualifies for the sweep.
struct UpgradeCandidate {
  std::string name;  // as the local pane listing names it: the endpoint's file name without ".sock"
  std::filesystem::path endpoint;
};

/// Asks one pane to move to `executable`; never fails: every outcome is the pane's report line.
base::async::Task<std::string> request_session_upgrade(UpgradeCandidate pane, std::string executable);

/// Asks every chat pane of this computer that qualifies to move to the running program; one
/// report line per pane asked, in listing order. Fails only without the running executable.
base::async::Task<base::Result<std::vector<std::string>>> upgrade_local_sessions();
/// The same sweep over the given panes folder with the given executable (for tests and callers
/// that know both).
base::async::Task<std::vector<std::string>> upgrade_sessions_in(std::filesystem::path panes_folder,
                                                               std::string executable);

}  // namespace olva::core::pane
