/*
 * Starts and keeps an ssh child per machine that carries a framed connection to the session server
 * there. Registrations and aliases sit in one process-wide table behind a mutex, and a machine
 * must be registered before a client can be made for it. Making one goes in order: compare
 * generations, start ssh, shake hands over its pipes, open the client, lay out a first space if
 * there is none, then fill the slot. When the handshake or a later step fails, what ssh wrote to
 * its error output is preferred as the message.
 */
#include "wexel/box_session.h"

#include <map>
#include <mutex>

#include "base/async/oneshot.h"
#include "base/async/timer.h"
#include "base/paths.h"
#include "base/text.h"
#include "wexel/clients.h"
#include "wexel/script_run.h"
#include "wexel/spaces.h"
#include "wexel/terminal_session.h"

namespace olva::wexel {

using base::async::Task;

namespace {

struct Registered {
  BoxRegistration registration;
  // Taken from a counter raised at every registration, so 0 belongs to no stored one. Forgetting a
  // machine and registering it again gives a new number too.
  std::uint64_t generation = 0;
};

struct BoxTables {
  std::mutex mutex;
  std::map<std::string, Registered> registrations;
  std::map<std::string, std::string> aliases;
  std::uint64_t generations = 0;
};

BoxTables& tables() {
  static BoxTables t;
  return t;
}

// Hands out a copy so the lock ends here. The mutex is not recursive: nobody may hold it while
// calling this or the alias lookup.
std::optional<Registered> registered(const std::string& machine) {
  auto& t = tables();
  std::lock_guard lock(t.mutex);
  auto it = t.registrations.find(machine);
  if (it == t.registrations.end()) return std::nullopt;
  return it->second;
}

WexelClientError about(const std::string& machine, const std::string& text) {
  return WexelClientError::machine(machine + ": " + text);
}

base::async::Command box_ssh(const std::string& machine, std::string command) {
  base::async::Command ssh("ssh");
  // BatchMode makes ssh fail instead of waiting at a password prompt, and an unknown host key is
  // refused rather than asked about. The Control options keep it off shared connections, so ending
  // this process ends its own connection.
  ssh.args({"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=5", "-o",
            "ServerAliveInterval=30", "-o", "ControlMaster=no", "-o", "ControlPath=none", "--",
            resolve_box_alias(machine), std::move(command)});
  return ssh;
}

// The machine's home folder, asked with a command of its own.
Task<std::optional<std::string>> ask_box_home_folder(std::string machine) {
  // The shell there expands $HOME, not this side. printf adds no newline, so the output needs no
  // trimming.
  auto child = box_ssh(machine, "printf %s \"$HOME\"")
                   .set_stdin(base::async::Stdio::null)
                   .set_stdout(base::async::Stdio::pipe)
                   .set_stderr(base::async::Stdio::null)
                   .spawn();
  if (!child) co_return std::nullopt;
  auto out = co_await base::async::with_timeout(std::chrono::seconds(10), child->wait_with_output(64 * 1024));
  // A timeout, a failed login and an empty answer all count as none; the first chat then gets no
  // folder.
  if (!out || !out->status.success() || out->stdout_text.empty()) co_return std::nullopt;
  co_return out->stdout_text;
}

// Reads alongside the connection, which keeps ssh from blocking on a filled error pipe. A failed
// read still sends an empty text, so the receiver is not left waiting.
Task<void> read_errors(base::async::Child::Pipe pipe, base::async::oneshot::Sender<std::string> done) {
  auto text = co_await base::async::read_to_end(pipe, 1 << 20);
  (void)done.send(text ? std::move(*text) : std::string());
}

// The first space of a session never laid out: a new chat in the machine's home folder.
Task<std::expected<void, WexelClientError>> lay_out_first_space(std::shared_ptr<WexelClient> client,
                                                                std::string machine) {
  auto read = OLVA_CO_TRY(co_await read_layout_document(*client));
  if (!read.document.spaces.empty()) co_return std::expected<void, WexelClientError>{};
  // Asked before the update, because the change below is a plain function and cannot await.
  std::optional<std::string> home = co_await ask_box_home_folder(machine);
  auto change = [home](Document& document) -> std::expected<void, WexelClientError> {
    // Looked at again because the document may have gained a space while the home folder was being
    // asked for; then nothing is added.
    if (!document.spaces.empty()) return {};
    OLVA_TRY_MAP(add_space(document, std::nullopt, PaneContent{std::nullopt, shows::NewChat{home}}, false),
                 WexelClientError::from_layout);
    return {};
  };
  OLVA_CO_TRY(co_await update_versioned_document(*client, std::move(change)));
  co_return std::expected<void, WexelClientError>{};
}

}  // namespace

void register_box(std::string machine, BoxRegistration registration) {
  auto& t = tables();
  std::lock_guard lock(t.mutex);
  t.registrations.insert_or_assign(std::move(machine), Registered{std::move(registration), ++t.generations});
}

void forget_box(const std::string& machine) {
  auto& t = tables();
  std::lock_guard lock(t.mutex);
  // The alias stays, and a kept client is dropped at the machine's next request.
  t.registrations.erase(machine);
}

std::optional<BoxRegistration> lookup_box_registration(const std::string& machine) {
  auto r = registered(machine);
  if (!r) return std::nullopt;
  return r->registration;
}

void set_box_alias(std::string machine, std::string target) {
  auto& t = tables();
  std::lock_guard lock(t.mutex);
  // Leaves the generation alone: a live client keeps its connection, and the new target counts
  // from the next ssh started.
  t.aliases.insert_or_assign(std::move(machine), std::move(target));
}

// Follows one step: with a set to b and b set to c, a gives b.
std::string resolve_box_alias(const std::string& machine) {
  auto& t = tables();
  std::lock_guard lock(t.mutex);
  auto it = t.aliases.find(machine);
  return it == t.aliases.end() ? machine : it->second;
}

std::string box_session_name() { return base::env_var("OLVA_WEXEL_SESSION").value_or("olva"); }

std::string box_core_command(const std::string& session, const BoxRegistration& registration) {
  const std::string name = sh_single_quoted(session);
  // Quoting keeps a value such as /a b:/c one word. With exec the core program takes the shell's
  // place, so ssh's input and output reach it directly.
  return "export WX_SESSION=" + name + " OLVA_WEXEL_SESSION=" + name + " PATH=" + sh_single_quoted(registration.path) +
         " __NIXOS_SET_ENVIRONMENT_DONE=1; exec " + sh_single_quoted(registration.core_program) + " connect";
}

Task<std::expected<std::shared_ptr<WexelClient>, WexelClientError>> ensure_box_wexel_client(std::string machine) {
  auto slot = co_await session_slot("box:" + machine);
  // Held to the end of the attempt: a second caller waits here, then finds the client the first
  // one made instead of starting another ssh.
  auto held = co_await slot->attempt.lock();
  // Read after the wait for the lock, so a registration made meanwhile is the one used.
  auto now = registered(machine);
  if (slot->client && !slot->client->end_reason() && now && now->generation == slot->generation)
    co_return slot->client;
  slot->client.reset();
  slot->ssh.reset();  // the old process goes with its client
  if (!now) co_return std::unexpected(about(machine, "connect before opening its session"));
  // ssh would take a destination that begins with '-' for an option.
  if (resolve_box_alias(machine).starts_with('-'))
    co_return std::unexpected(about(machine, "\"" + resolve_box_alias(machine) + "\" cannot be an ssh destination"));

  auto child = box_ssh(machine, box_core_command(box_session_name(), now->registration))
                   .set_stdin(base::async::Stdio::pipe)
                   .set_stdout(base::async::Stdio::pipe)
                   .set_stderr(base::async::Stdio::pipe)
                   .spawn();
  if (!child) co_return std::unexpected(WexelClientError::machine(child.error().to_string()));
  std::optional<base::async::Child> process(std::move(*child));
  if (!process->stdin_pipe() || !child->stdout_pipe() || !child->stderr_pipe())
    co_return std::unexpected(about(machine, "ssh started with no pipes to talk down"));
  auto [errors_tx, errors_rx] = base::async::oneshot::channel<std::string>();
  // The task belongs to the slot, so it goes on reading after this function has returned.
  slot->side_tasks.spawn(read_errors(std::move(*process->stderr_pipe()), std::move(errors_tx)));
  process->stderr_pipe().reset();
  CoreStream stream{process->stdout_pipe()->release(), process->stdin_pipe()->release()};
  process->stdout_pipe().reset();
  process->stdin_pipe().reset();

  // Run as an inner coroutine so that each early return below lands in one place, where ssh's own
  // words can replace the error. It borrows the locals by reference, which holds because it is
  // awaited at once.
  auto opened = co_await [&]() -> Task<std::expected<std::shared_ptr<WexelClient>, WexelClientError>> {
    auto said = co_await base::async::with_timeout(kBoxHelloTimeLimit, CoreConnection::handshake(stream));
    if (!said) {
      WexelClientError e{WexelClientError::Kind::timed_out, "hello",
                         "no answer came within " + std::to_string(kBoxHelloTimeLimit.count()) + " s"};
      co_return std::unexpected(std::move(e));
    }
    if (!*said) co_return std::unexpected(WexelClientError::from_core(std::move(said->error())));
    std::shared_ptr<CoreConnection> connection = std::move(**said);
    connection->watch_silence(kSilenceLimit);
    auto client = OLVA_CO_TRY(co_await WexelClient::open(std::move(connection), now->registration.program,
                                                         "ssh " + resolve_box_alias(machine)));
    OLVA_CO_TRY(co_await lay_out_first_space(client, machine));
    co_return client;
  }();
  if (!opened) {
    process.reset();  // ends ssh, so its error output ends
    // The wait is bounded in case the error output does not end; with no text by then, the
    // failure's own is used.
    auto said = co_await base::async::with_timeout(std::chrono::seconds(5), errors_rx.recv());
    std::string text = said ? std::string(base::trim_unicode_space(*said)) : std::string();
    co_return std::unexpected(about(machine, text.empty() ? opened.error().to_string() : text));
  }
  slot->client = *opened;
  // The number read at the start, not the current one: if the machine went from 4 to 5 during the
  // attempt, the next call sees 5 against 4 and connects again.
  slot->generation = now->generation;
  slot->ssh = std::move(process);
  co_return slot->client;
}

}  // namespace olva::wexel
