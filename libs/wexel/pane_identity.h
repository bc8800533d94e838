#pragma once
// Which pane of the session this process runs in. A process started in a session's terminal finds
// the pane that shows that terminal (waiting for it while the pane is still being made, when told
// so); any other process takes what it was told.

#include <optional>
#include <string>

#include "base/async/runtime.h"

namespace olva::wexel {

/// What the pane look-up reads from the environment; a variable that is empty counts as unset.
struct PaneIdentityEnv {
  std::optional<std::string> terminal;  // WX_TERMINAL_ID: the address of the terminal we run in
  bool coming = false;                  // OLVA_PANE_COMING: the pane is being made and will appear
  std::optional<std::string> pane_id;   // OLVA_PANE_ID
};
PaneIdentityEnv pane_identity_env();

/// The id of the pane that shows `env.terminal` in this computer's session, when it is given;
/// none when the session cannot be had, its event stream has ended, or no pane shows it (and none
/// is coming, or the stream ends before it appears). Else `env.pane_id`.
base::async::Task<std::optional<std::string>> find_own_pane_id(PaneIdentityEnv env);

/// This process's pane id: found once, the first time it is asked for; every caller gets the same
/// answer, and callers that ask while it is being found wait for it.
base::async::Task<std::optional<std::string>> own_pane_id();

}  // namespace olva::wexel
