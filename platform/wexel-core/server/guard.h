#pragma once
// The guard: the server's parent, which ends what is left of the terminals once the server is
// gone, however it went (server.stop, a crash, kill -9).
//
// Why a process of its own: a terminal's program leads a session of its own, and what it starts
// stays in that session. When the server dies, the kernel only sends SIGHUP to the terminal's
// foreground job; a program that ignores it would run on, orphaned, for good. The server cannot
// clean up after its own death, so its parent does: it is a child subreaper, so every process
// orphaned below it is re-parented to it rather than to init, and it knows every terminal's
// session from the server. Once the server has ended it kills each process below it that is
// still in one of those sessions. A program that left its terminal's session on purpose (setsid,
// as daemons do) is let be, as when a terminal emulator closes.

#include <sys/types.h>

namespace olva::wexel_core {

/// Guards the server `server` (a child of this process, which must be a child subreaper) until
/// it has ended and the sessions it named on `sessions_fd` (one pid_t per terminal) are empty,
/// reaping whatever is re-parented here meanwhile. A termination signal sent here is passed on
/// to the server, which then stops as usual. Returns the server's exit status for `_exit`.
int guard_terminals(pid_t server, int sessions_fd);

/// Tells the guard on `fd` (-1: none) about a new terminal's session.
void announce_session(int fd, pid_t session);

}  // namespace olva::wexel_core
