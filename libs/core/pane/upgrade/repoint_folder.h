#pragma once
// Moving a pane to another folder: the pane's own server, when one runs there, is told first and
// confirms the folder it will use; then the session's layout records the pane as a new chat in
// that folder, and the terminal it showed until then is ended.

#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "base/result.h"

namespace olva::core::pane {

/// The folder finally recorded, or the text of the first failure. A pane without a server on this
/// computer needs a folder that exists here; on another machine the folder is taken as asked.
base::async::Task<base::Result<std::string>> repoint_pane_folder(std::optional<std::string> machine,
                                                                 std::string pane_id, std::string folder);

}  // namespace olva::core::pane
