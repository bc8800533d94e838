// `olva runtime` (hidden, run by the system on the machines it works with) and `olva update`.
#include "cli/commands/grammars.h"
#include "cli/grammar/values.h"

namespace olva::cli {

// Every pair of modes is ruled out on one side only. `session_socket` names the seven others,
// `agent` names `prepare_agents`, and from `resolve_file_link` on each option names the modes
// between `session_socket` and itself, so `mux` names five and `upgrade` six. A new mode has to
// name all the earlier ones, or no rule here keeps it apart from them.
Command build_runtime() {
  Command c("runtime");
  c.group(ArgGroup("Runtime", {"session_socket", "agent", "prepare_agents", "resolve_file_link",
                               "resolve_file_links", "available_port", "mux", "upgrade"}));
  c.arg(text_option("session_socket", "session-socket", "SESSION",
                    "Print where this machine's core for the named session listens")
            .conflicts_with_all({"mux", "agent", "prepare_agents", "upgrade", "resolve_file_link",
                                 "resolve_file_links", "available_port"}));
  c.arg(text_option("agent", "agent", "AGENT").conflicts_with("prepare_agents"));
  c.arg(flag_option("prepare_agents", "prepare-agents"));
  c.arg(text_option("resolve_file_link", "resolve-file-link", "RESOLVE_FILE_LINK")
            .conflicts_with_all({"agent", "prepare_agents"}));
  c.arg(text_option("resolve_file_links", "resolve-file-links", "RESOLVE_FILE_LINKS")
            .many()
            .conflicts_with_all({"agent", "prepare_agents", "resolve_file_link"}));
  // `SocketAddr` is also the type name that `read_runtime` passes to `typed`, so the two have to
  // change together.
  c.arg(text_option("available_port", "available-port", "AVAILABLE_PORT")
            .checked_by(grammar::check_socket_address, "SocketAddr")
            .conflicts_with_all({"agent", "prepare_agents", "resolve_file_link", "resolve_file_links"}));
  c.arg(flag_option("mux", "mux", "Carry every stream the app opens to this box's sockets over stdin and stdout")
            .conflicts_with_all({"agent", "prepare_agents", "resolve_file_link", "resolve_file_links",
                                 "available_port"}));
  c.arg(flag_option("upgrade", "upgrade",
                    "Move each chat and background service on this machine that runs an older Olva onto this one")
            .conflicts_with_all({"agent", "prepare_agents", "resolve_file_link", "resolve_file_links",
                                 "available_port", "mux"}));
  c.hide();
  return c;
}

// The ids are plain strings that must match those in `build_runtime`; the compiler does not notice
// a misspelt one. Conflicts are not looked at again here, so the record relies on the grammar
// having kept the modes apart.
ParseResult<Commands> read_runtime(const Matches& m) {
  Runtime r;
  r.session_socket = m.text("session_socket");
  r.agent = m.text("agent");
  // Reading a flag can fail, and `OLVA_TRY` then returns that error before any record is made.
  r.prepare_agents = OLVA_TRY(m.flag("prepare_agents"));
  r.resolve_file_link = m.text("resolve_file_link");
  r.resolve_file_links = m.list("resolve_file_links");
  r.available_port = m.typed("available_port", "SocketAddr");
  r.mux = OLVA_TRY(m.flag("mux"));
  r.upgrade = OLVA_TRY(m.flag("upgrade"));
  return Commands{r};
}

Command build_update() {
  Command c("update");
  c.about("Update a downloaded Olva installation");
  return c;
}

// The grammar adds no arguments, so the matches go unread and there is nothing to fail on.
ParseResult<Commands> read_update(const Matches&) { return Commands{Update{}}; }

}  // namespace olva::cli
