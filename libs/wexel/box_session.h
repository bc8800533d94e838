#pragma once
// The terminal session of another machine, reached through `ssh`: the machine's core program,
// started there with "connect", joins its standard input and output to the session's server.
// Each machine has one shared client per runtime (clients.h), remade when its connection has
// ended or the machine was registered anew since.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/async/runtime.h"
#include "wexel/client.h"

namespace olva::wexel {

/// How long the hello may take through `ssh`: the login there (its shell's start-up files) comes
/// first.
inline constexpr std::chrono::seconds kBoxHelloTimeLimit{30};

/// What the machine connection step recorded of a machine.
struct BoxRegistration {
  std::string program;       // the console program there: the client's `remote_program`
  std::string core_program;  // the session server program there; "connect" relays to it
  std::string path;          // the PATH it runs under
};

/// Records (or replaces) a machine's registration; a replaced one wears out the machine's kept
/// client at its next use. Filled by the machine connection step.
void register_box(std::string machine, BoxRegistration registration);
/// Forgets a machine's registration.
void forget_box(const std::string& machine);
/// A copy of the machine's registration, or none.
std::optional<BoxRegistration> lookup_box_registration(const std::string& machine);
/// The `ssh` target for a machine: its alias when one is set, else its name.
void set_box_alias(std::string machine, std::string target);
std::string resolve_box_alias(const std::string& machine);

/// The session a machine's client opens there: `OLVA_WEXEL_SESSION`, else "olva" (never the
/// session of a terminal this process runs in).
std::string box_session_name();

/// The command the machine's shell runs: the three values single-quoted, every ' written '\''.
std::string box_core_command(const std::string& session, const BoxRegistration& registration);

/// The shared client of a machine's session. Failures are texts beginning with the machine's
/// name: "<machine>: connect before opening its session", "<machine>: ssh started with no pipes
/// to talk down", or "<machine>: " and what `ssh` wrote to its error output (else the failure's
/// own text). A session never laid out gets a first space with a new chat in the machine's home
/// folder. The connection is closed after 35 s without a byte from the machine.
base::async::Task<std::expected<std::shared_ptr<WexelClient>, WexelClientError>> ensure_box_wexel_client(
    std::string machine);

}  // namespace olva::wexel
