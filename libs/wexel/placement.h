#pragma once
// Placing panes in a session's layout and keeping its terminals and its layout in step.
//
// A pane's terminal starts before the layout names the pane: it carries the label `olva_unplaced`
// until the layout write that places it succeeded. When that write fails, the terminal is ended
// again; when the process stops between the two, `settle_unplaced_terminals` finds the terminal
// later and either clears its label (the layout names it after all) or ends it once it is old
// enough that no placement can still be under way. Every change of the layout goes through the
// versioned update (`update_versioned_document`), so concurrent writers only cost a retry.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/async/runtime.h"
#include "wexel/client.h"
#include "wexel/layout.h"
#include "wexel/spaces.h"
#include "wexel/terminal_session.h"

namespace olva::wexel {

/// How old an unplaced terminal must be before a reconciliation ends it: a placement still under
/// way is never that slow.
inline constexpr std::uint64_t kUnplacedStaleMs = 600000;
/// The label of a chat's terminal started ahead of its pane; such a terminal is never ended as
/// unplaced.
inline constexpr const char* kAheadLabel = "olva_ahead";

/// The pane's record in the session model: from the client's cached layout and the terminals its
/// event stream reported. None when the cached layout has no such pane. For a new chat `terminal`
/// is empty and `folder` the chat's folder.
std::optional<SessionPane> find_session_pane(const WexelClient& client, std::string_view pane_id);

/// A new space, last, whose one tab holds a new chat in `folder`. The space takes the focus unless
/// `keep_focus` (a document without a focused space gives it the focus regardless).
base::async::Task<std::expected<SessionPane, WexelClientError>> open_new_space(WexelClient& client,
                                                                              std::optional<std::string> label,
                                                                              std::optional<std::string> folder,
                                                                              bool keep_focus);

/// Starts the terminal `spec` describes and places its pane beside `beside` on `side`, splitting with
/// `ratio`. The terminal is ended again when the layout cannot be written.
base::async::Task<std::expected<SessionPane, WexelClientError>> open_pane_beside(WexelClient& client, TerminalSpec spec,
                                                                                std::string beside, Placement side,
                                                                                float ratio, bool keep_focus);

/// Starts the terminal `spec` describes and places its pane as the only pane of a new tab at the end of
/// `space`. The terminal is ended again when the layout cannot be written.
base::async::Task<std::expected<SessionPane, WexelClientError>> open_content_pane(WexelClient& client,
                                                                                 TerminalSpec spec,
                                                                                 std::optional<std::string> tab_label,
                                                                                 std::string space, bool keep_focus);

/// Splits the pane with a new chat, right of it or below it, in the pane's folder (its foreground
/// process's, else its own; none when unknown). The new pane takes the focus.
base::async::Task<std::expected<SessionPane, WexelClientError>> split_pane_with_chat(WexelClient& client,
                                                                                    std::string pane, bool below);

/// Ends the pane's terminal, then takes the pane out of the layout. The pane is looked up in the
/// cached layout: one that is unknown there fails at once; one that another writer removed since
/// is no failure.
base::async::Task<std::expected<void, WexelClientError>> close_pane(WexelClient& client, std::string pane_id);

/// Makes the pane show `view` while it still shows `terminal` (or when no pane has the id, which
/// fails); a pane that meanwhile shows something else is left as it is.
base::async::Task<std::expected<void, WexelClientError>> replace_pane_view(WexelClient& client, std::string pane_id,
                                                                           std::string terminal, Shows view);

/// Runs a layout update and a terminal read side by side (the read may be slow, and neither waits
/// for the other); both outcomes, whatever either gives.
base::async::Task<RetiredPane> update_layout_and_read_terminal(
    base::async::Task<std::expected<void, WexelClientError>> update,
    base::async::Task<std::expected<std::string, WexelClientError>> read);

/// Records that the pane moved to `folder`: it shows a new chat there, and the terminal it showed
/// before is ended once the layout says so.
base::async::Task<std::expected<void, WexelClientError>> record_pane_folder(WexelClient& client, std::string pane_id,
                                                                            std::string folder);

/// An unplaced terminal that is not a chat's started ahead, more than ten minutes old (a
/// `created_ms` after `now_ms` counts as new).
bool is_stale_unplaced(const Terminal& terminal, std::uint64_t now_ms);

/// Whether the client's cached layout and its terminal records disagree in a way
/// `settle_unplaced_terminals` repairs: a terminal a pane shows is known and no longer live, or a
/// terminal labelled unplaced is shown by no pane. Sends nothing.
bool layout_needs_settling(const WexelClient& client);

/// One pass that puts a session back in order after interrupted placements: a terminal still
/// labelled unplaced that the layout names loses the label; one that the layout does not name is
/// ended once stale; terminals the layout names that are no longer live are removed from the
/// server, and their panes (and those of terminals the server no longer lists) leave the layout.
/// Every other terminal is left alone. `now_ms` is the wall clock unless given.
base::async::Task<std::expected<void, WexelClientError>> settle_unplaced_terminals(
    WexelClient& client, std::optional<std::uint64_t> now_ms = std::nullopt);

}  // namespace olva::wexel
