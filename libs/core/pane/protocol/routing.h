#pragma once
// Which pane kind takes which request, and the words a pane answers when a request belongs
// elsewhere.

#include <optional>
#include <string_view>

#include "core/pane/protocol/pane_kind.h"
#include "core/pane/protocol/request.h"

namespace olva::core::pane::protocol {

/// Where a read request goes.
struct Route {
  enum class To { connection, handler, refused };
  To to = To::handler;
  std::string_view refusal;  // the error text when refused
  friend bool operator==(const Route&, const Route&) = default;
};

/// Routes a request on a pane of `kind`: the connection answers some requests itself for every
/// kind, the pane's handler takes its own, the rest are refused with one text each. `watching`
/// tells whether the asking connection already watches the pane (uploads need their own).
Route route_request(PaneKind kind, const Request& request, bool watching = false);

/// The text a pane kind's handler answers for a request that is not its own; none when it takes it.
std::optional<std::string_view> handler_refusal(PaneKind kind, const Request& request);

/// The kind's own sentence for requests that need an agent or a folder it does not have.
std::string_view no_agent_text(PaneKind kind);

/// What a files pane does with "files_at" given its current files root.
struct FilesAtDecision {
  enum class Action {
    carry_out,           // run the inner request as if it came alone
    navigate_from_root,  // the root changed: resolve the inner "navigate_files" path against `root`
    drop,                // the root changed: a view change for the old root is dropped unperformed
    refuse,
  };
  Action action = Action::carry_out;
  std::string_view refusal;
  friend bool operator==(const FilesAtDecision&, const FilesAtDecision&) = default;
};
FilesAtDecision decide_files_at(const request::FilesAt& at, std::string_view current_root);

/// A files pane carries out "repoint" only for its current root; otherwise this text.
std::optional<std::string_view> files_repoint_refusal(std::string_view folder, std::string_view current_root);

}  // namespace olva::core::pane::protocol
