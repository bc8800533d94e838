#pragma once
// How a link session keeps a files listing steady while the client's own files requests are
// unanswered: the local expand/collapse of a folder, the listing held back until the last `ok`,
// and the children of locally collapsed folders.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/files/kept_selection.h"
#include "core/pane/protocol/files_records.h"

namespace olva::core::pane {

/// A session's hold on the files listing.
struct FilesHold {
  struct Held {
    std::string root;
    std::vector<protocol::FileEntry> entries;
  };
  std::string root;  // the root the collapsed map belongs to
  std::optional<Held> held;
  std::map<std::string, std::vector<protocol::FileEntry>> collapsed;  // folder path -> children it showed
  std::uint64_t pending = 0;  // files requests written and not yet answered with `ok`
};

using files::expanded_directory_paths;

/// Expands or collapses the folder `path` in `listing` at once, keeping a collapsed folder's
/// children in the hold to put back when it is expanded again.
void toggle_directory_locally(FilesHold& hold, protocol::FilesState& listing, const std::string& path);

/// Drops the collapsed children that no longer belong to a collapsed folder of `listing`.
void prune_collapsed(FilesHold& hold, const protocol::FilesState& listing);

/// Keeps the client's entries over a pushed listing of the same root while files requests are
/// unanswered (the push is held back); otherwise lets it through.
void hold_files_listing(FilesHold& hold, const protocol::FilesState* current, protocol::FilesState& incoming,
                        bool folder_replies);

/// One files request was answered; on the last, the held listing is put in place. True when the
/// listing changed.
bool files_request_answered(FilesHold& hold, protocol::FilesState& current);

}  // namespace olva::core::pane
