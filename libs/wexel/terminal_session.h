#pragma once
// What the pane client does through the terminal-session server: reaching this computer's
// server (started when it does not answer), the layout document read and written by version,
// starting, placing, reading and ending pane terminals, and a pane's record in the session.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "wexel/agent_activity.h"
#include "wexel/client.h"
#include "wexel/layout.h"

namespace olva::wexel {

/// Attempts of a versioned layout update before it gives up.
inline constexpr int kLayoutWriteAttempts = 8;
/// The label a pane terminal carries until a pane of the layout names it.
inline constexpr const char* kUnplacedLabel = "olva_unplaced";

/// The terminal-session server program: `OLVA_WEXEL_BINARY`, else `wexel-core` beside the running
/// program, else `wexel-core` on the search path.
std::string wexel_binary();

/// The shared client of this computer's terminal-session server: the kept one while its
/// connection lasts, else a new one, starting the server (`wexel-core server start`) when nothing
/// answers at its socket. A failed start is the `start` error.
base::async::Task<std::expected<std::shared_ptr<WexelClient>, WexelClientError>> start_local_session_server();

/// The text every operation on a pane of another machine ends with in this build.
std::string machine_unreachable_text(const std::string& machine);

/// The shared client of a machine's terminal session (none: this computer), the other machine's
/// reached through `ssh` (box_session.h).
base::async::Task<base::Result<std::shared_ptr<WexelClient>>> terminal_client_for_machine(
    std::optional<std::string> machine);

/// The shared client of a machine's terminal session (`ensure_box_wexel_client`); its failure
/// text, as unavailable.
base::async::Task<base::Result<std::shared_ptr<WexelClient>>> open_wexel_connection(std::string machine);

/// A layout stored in an older format (its "format" an integer 0 or 1) is set aside once, when a
/// client connects: the terminals it names and those carrying our own `olva_` labels are ended,
/// and the document is cleared so the next read gives the initial one. Terminals of the session
/// that are neither, another program's, are left running. Any other stored value is left alone.
base::async::Task<std::expected<void, WexelClientError>> discard_old_layout(WexelClient& client);

/// The session's layout and the version it was read at (`doc.get` "olva"; nothing stored yet is
/// the initial document).
struct LayoutRead {
  Document document;
  std::uint64_t version = 0;
};
base::async::Task<std::expected<LayoutRead, WexelClientError>> read_layout_document(WexelClient& client);

/// Writes a document at the version it replaces; the new version. A write refused because the
/// stored version moved on is the core error whose `core_kind` is "conflict".
base::async::Task<std::expected<std::uint64_t, WexelClientError>> set_wexel_doc(WexelClient& client,
                                                                                std::string name,
                                                                                base::json::Value value,
                                                                                std::uint64_t version);

/// A change of the layout: edits the document in place or refuses.
using LayoutChange = std::function<std::expected<void, WexelClientError>(Document&)>;

/// Read, change and write by version, at most 8 attempts: a layout of another format ends it
/// (`format` error), a change that leaves the document as it was writes nothing, a refused write
/// tries again, and after 8 refusals nothing is written ("the document `olva` was changed by
/// somebody else on each of 8 attempts to write it, so nothing was written"). Gives the document
/// as written (or as read, when nothing needed writing).
base::async::Task<std::expected<Document, WexelClientError>> update_versioned_document(WexelClient& client,
                                                                                      LayoutChange change);

/// A versioned update whose written document becomes the client's copy, and whose terminals
/// that left the layout are ended.
base::async::Task<std::expected<void, WexelClientError>> update_layout_document(WexelClient& client,
                                                                              LayoutChange change);

/// A new terminal for a pane.
struct TerminalSpec {
  std::vector<std::string> command;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> folder;
  std::optional<std::string> pane_label;
  std::string program;  // the layout program of the pane
};

/// Starts the terminal, labelled `olva_unplaced`; gives its `Terminal` record.
base::async::Task<std::expected<Terminal, WexelClientError>> start_pane_terminal(WexelClient& client,
                                                                                TerminalSpec spec);

/// A label to set (`name`, value) or to clear (no value: sent as null, never as "").
using LabelChange = std::pair<std::string, std::optional<std::string>>;
/// "terminal.label": the labels sorted by name, a name given twice keeping its last value.
base::async::Task<std::expected<void, WexelClientError>> label_wexel_terminal(WexelClient& client, std::string terminal,
                                                                            std::vector<LabelChange> labels);

/// Removes the `olva_unplaced` label; a failure is logged ("A placed terminal kept its unplaced
/// label") and not returned.
base::async::Task<void> mark_terminal_placed(WexelClient& client, std::string terminal);

/// Ends a terminal: "terminal.kill", then "terminal.rm" whatever the kill gave. An answer that the
/// terminal is already finished, still live or not there is no failure; any other failure of either
/// is logged ("A terminal could not be ended") and not returned.
base::async::Task<void> end_wexel_terminal(WexelClient& client, std::string terminal);

/// The terminal's text ("terminal.read"), at most its last `lines` lines when given.
base::async::Task<std::expected<std::string, WexelClientError>> read_terminal(WexelClient& client, std::string terminal,
                                                                            std::optional<std::uint64_t> lines);

/// A pane of the session as the client knows it.
struct SessionPane {
  std::string terminal;
  std::optional<std::string> folder;  // the terminal's working folder, when it reports one
  bool ended = false;
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string pane_id;                        // its id in the layout
  std::optional<std::string> foreground_cwd;  // where the terminal's foreground process works
};

/// The pane's record: from the layout, the terminal it runs; from the event stream, that
/// terminal's state. Fails with "there is no pane <id>", "this pane runs nothing yet", "this
/// pane's program has not been heard from yet", or the server's errors.
base::async::Task<std::expected<SessionPane, WexelClientError>> read_session_pane(WexelClient& client,
                                                                                std::string pane_id);

/// The pane's entry of the session model (agent_activity.h), or none when the layout has no such
/// pane. The layout is read again first.
base::async::Task<std::optional<PaneActivity>> agent_activity_for(WexelClient& client, std::string pane_id);

/// At once: the pane goes back to a new chat in `folder` when it still shows `terminal`, and the
/// terminal's last `lines` lines are read.
struct RetiredPane {
  std::expected<void, WexelClientError> layout;
  std::expected<std::string, WexelClientError> text;
};
base::async::Task<RetiredPane> retire_pane_terminal(std::shared_ptr<WexelClient> client, std::string pane_id,
                                                    std::string terminal, std::optional<std::string> folder,
                                                    std::uint64_t lines);

}  // namespace olva::wexel
