#pragma once
// Preview work for a files pane, put on the link once the pane's folder is known: a selection or
// preview load turned into a full path, and a built request (a note link) with its reply slot.

#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "core/pane/channel/confirmed.h"

namespace olva::core::pane {

/// Waits for the pane's listing, then posts `load_file_preview` (load) or `preview_file` for
/// `path` joined onto the listing's root (`preview_file` without a path when none is given).
/// Nothing is posted, and it succeeds, when the pane shows another folder than `expected`.
base::async::Task<base::Result<void>> read_pane_folder(PaneClient& client, std::optional<std::string> expected,
                                                       std::optional<std::string> path, bool load);

/// Waits like read_pane_folder, then posts a copy of `request` with `reply`; on a folder mismatch
/// answers `reply` with an empty success instead. A reply slot that is never used closes.
base::async::Task<base::Result<void>> forward_in_pane_folder(PaneClient& client, std::optional<std::string> expected,
                                                             const protocol::Request& request,
                                                             std::optional<PreviewReply> reply);

/// A deep copy of a request (requests own their nested request, so they only move).
protocol::Request clone_request(const protocol::Request& request);

}  // namespace olva::core::pane
