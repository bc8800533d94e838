/*
 * Makes a website that a remote machine can reach available on a loopback port here, through an
 * `ssh` child process for each forward. Opening one splits the address, looks up a live forward
 * under a key, and otherwise picks a port, starts `ssh` and polls until the port answers; the
 * caller gets the same address with the local port in it. Live forwards sit in a process-wide
 * registry behind an asynchronous mutex, aliases in a table behind an ordinary one. Ports meant to
 * stay the same across runs are kept in a JSON file guarded by a lock file.
 */
#include "core/acp/forward.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/async/child.h"
#include "base/async/mutex.h"
#include "base/async/timer.h"
#include "base/fs.h"
#include "base/json/record.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/url.h"
#include "core/acp/agent_command.h"

namespace olva::core::acp {

namespace fs = std::filesystem;
namespace async = base::async;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using async::Task;

namespace {

base::Error forward_error(std::string text) { return base::Error(base::ErrorKind::other, std::move(text)); }

/// One live forward: the running `ssh` (holding its input open keeps the remote command, and so
/// the forward, alive) and the loopback port it listens on.
struct ForwardEntry {
  async::Child ssh;
  std::uint16_t local_port = 0;
};

/// The process's live forwards. Set-ups run one at a time under `mutex`, held across the start of
/// `ssh` and its readiness wait.
struct ForwardRegistry {
  // An asynchronous mutex, because its holder suspends while `ssh` starts; a blocking one would
  // stall the thread. `entries` is touched only while it is held.
  async::AsyncMutex mutex;
  std::map<std::string, ForwardEntry> entries;
};

ForwardRegistry& registry() {
  // Never destroyed: its children's pipes belong to the runtime, which may already be gone when
  // statics end. At exit the kernel closes their input, which ends each remote command and ssh.
  static auto* r = new ForwardRegistry;
  return *r;
}

struct Aliases {
  // An ordinary mutex is enough here: nothing suspends while holding it.
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> table;
};

Aliases& aliases() {
  static Aliases a;
  return a;
}

// The socket is the caller's and must live until this task ends. Failures come back as a result,
// not an exception.
Task<base::Result<void>> connect_loopback(tcp::socket& socket, std::uint16_t port) {
  boost::system::error_code ec;
  co_await socket.async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return base::fail(base::ErrorKind::io, ec.message());
  co_return base::Result<void>{};
}

/// Whether something accepts on 127.0.0.1:`port` within 250 ms (the connection is closed at once).
Task<bool> port_answers(std::uint16_t port) {
  tcp::socket socket(co_await boost::asio::this_coro::executor);
  auto connected = co_await async::with_timeout(250ms, connect_loopback(socket, port));
  co_return connected.has_value();
}

/// The last line of `text` ("\r\n" or "\n" endings), trimmed; none when there is no line.
std::optional<std::string> last_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // One final line ending is dropped first, or the last line would be empty: "debug\r\nPermission
  // denied\r\n" gives "Permission denied".
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto nl = text.rfind('\n');
  auto line = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(base::trim_unicode_space(base::valid_utf8(line)));
}

/// The file `ssh`'s standard error goes to in verbose mode, made empty; none when it cannot be.
std::optional<fs::path> verbose_log_file(std::string_view machine) {
  std::string name = "olva-ssh-";
  // Everything but ASCII letters and digits becomes '-', so a slash in the machine's name cannot
  // lead to another folder: "me@box/1" gives "olva-ssh-me-box-1.log".
  for (char c : machine) name += (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) ? c : '-';
  std::error_code ec;
  auto file = fs::temp_directory_path(ec) / (name + ".log");
  if (ec) return std::nullopt;
  // The temporary folder may be shared and the name is predictable: O_NOFOLLOW refuses a symbolic
  // link in its place, and a newly made file is open to its owner only.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return file;
}

// Only the variable's presence counts, so "0" turns verbose mode on too.
bool verbose_mode() {
  const char* v = std::getenv("OLVA_SSH_VERBOSE");
  return v && base::is_valid_utf8(v);
}

Task<void> end_entry(ForwardEntry& entry) {
  // The wait collects the killed child, so that its exit is complete before the entry is dropped.
  if (entry.ssh.kill()) (void)co_await entry.ssh.wait();
}

}  // namespace

std::vector<std::string> box_ssh_options(std::string_view destination) {
  (void)destination;  // the control path tells destinations apart by ssh's own %C
  // The process id keeps the control sockets of two running instances apart. For the length test
  // the two characters "%C" count as 40: a path of 65 characters counts as 103 and is kept, one of
  // 66 counts as 104 and becomes "none".
  std::string control = (base::runtime_dir() / ("ssh-" + std::to_string(::getpid()) + "-%C")).string();
  // ssh refuses a control socket path that does not fit a socket address (%C becomes 40 digits).
  if (control.size() - 2 + 40 >= 104) control = "none";
  return {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "ConnectTimeout=5",
          "-o", "ServerAliveInterval=30", "-o", "ControlPath=" + control};
}

std::string resolve_box_alias(std::string_view machine) {
  auto& a = aliases();
  std::lock_guard lock(a.mutex);
  if (auto it = a.table.find(machine); it != a.table.end()) return it->second;
  // A machine without an alias is its own destination. Results are copies, since the table may
  // change once the lock is released.
  return std::string(machine);
}

void set_box_alias(std::string machine, std::string destination) {
  auto& a = aliases();
  std::lock_guard lock(a.mutex);
  // The resolved destination is part of each forward's key, so after a change the next opening
  // does not reuse the forward to the old destination.
  a.table[std::move(machine)] = std::move(destination);
}

std::optional<fs::path> data_home_dir() {
  // OLVA_HOME is the data folder itself; ".olva" is added only to the user's home folder.
  if (auto home = base::env_var("OLVA_HOME")) return fs::path(*home);
  auto home = base::user_home();
  if (home.empty()) return std::nullopt;
  return home / ".olva";
}

base::Result<std::uint16_t> free_loopback_port() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system choose. The acceptor closes on return, so the port was free a moment
  // ago but is not reserved; the caller tests it again.
  if (!ec) acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return base::fail(base::ErrorKind::io, ec.message());
  auto port = acceptor.local_endpoint(ec).port();
  if (ec) return base::fail(base::ErrorKind::io, ec.message());
  return port;
}

// Gives the same key the same port in every run, so the browser sees an unchanged address. It
// waits for a lock and uses the disk, so asynchronous code must call it on a blocking thread.
base::Result<std::uint16_t> remembered_browser_port(const fs::path& folder, const std::string& key) {
  auto failed = [](const std::string& cause) {
    return base::fail(base::ErrorKind::io, "Could not preserve browser address: " + cause);
  };
  if (auto made = base::create_dirs(folder, 0700); !made) return failed(made.error().message);
  // Held until return, across reading, choosing and saving; otherwise two processes could each add
  // a port and one would overwrite the other's entry.
  auto lock = base::FileLock::acquire(folder / "forward-ports.lock", 10s);
  if (!lock) return failed(lock.error().message);
  auto file = folder / "forward-ports.json";
  auto text = base::read_file_if_exists(file);
  if (!text) return failed(text.error().message);
  std::map<std::string, std::uint16_t> ports;
  // A missing file means no ports yet. One that does not parse is an error, so the remembered
  // addresses are not replaced by a new file.
  if (*text) {
    auto read = base::json::read<std::map<std::string, std::uint16_t>>(**text);
    if (!read) return failed(read.error().message);
    ports = std::move(*read);
  }
  if (auto it = ports.find(key); it != ports.end()) return it->second;
  auto port = free_loopback_port();
  if (!port) return failed(port.error().message);
  ports[key] = *port;
  // A port that cannot be saved is not handed out, since the next run would choose another.
  if (auto saved = base::write_file_atomic(file, base::json::write(ports), {.mode = 0600}); !saved)
    return failed(saved.error().message);
  return *port;
}

base::Result<WebsiteAddress> read_website_address(std::string_view address) {
  auto url = base::parse_url(address);
  if (!url) return std::unexpected(forward_error("Invalid website address: " + url.error().message));
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(forward_error("only http(s) can be forwarded, not " + url->scheme));
  if (!url->host || url->host->empty()) return std::unexpected(forward_error("The website address has no host"));
  WebsiteAddress out;
  out.scheme = url->scheme;
  std::string_view host = *url->host;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  out.host = std::string(host);
  out.port = url->port_or_default().value_or(0);
  out.rest = url->pathname();
  if (url->query) out.rest += "?" + *url->query;
  if (url->fragment) out.rest += "#" + *url->fragment;
  return out;
}

base::Result<std::string> forward_destination(std::string_view machine) {
  auto destination = resolve_box_alias(machine);
  // Destinations with this prefix are refused here, before anything is handed to `ssh`.
  if (destination.starts_with("wexel:"))
    return std::unexpected(forward_error("Reconnect to this machine before opening its websites."));
  return destination;
}

std::string local_forward_spec(std::string_view host, std::uint16_t port, std::uint16_t local_port) {
  std::string h = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return "127.0.0.1:" + std::to_string(local_port) + ":" + h + ":" + std::to_string(port);
}

// The strings are taken by value, since the coroutine suspends and may outlive the caller's own.
Task<base::Result<std::string>> open_website_forward(std::string machine, std::string address, bool remember_port) {
  auto website = read_website_address(address);
  if (!website) co_return std::unexpected(website.error());
  // Scheme, path and query are left out of the key, so two pages of one host and port share a
  // forward. Remembered and temporary ports are kept apart.
  std::string key = machine + "|" + resolve_box_alias(machine) + "|" + website->host + "|" + std::to_string(website->port) +
                    "|" + (remember_port ? "true" : "false");
  auto destination = forward_destination(machine);
  if (!destination) co_return std::unexpected(destination.error());
  auto through = [&](std::uint16_t port) { return website->scheme + "://127.0.0.1:" + std::to_string(port) + website->rest; };

  auto& reg = registry();
  // Held until this coroutine returns. A second opening of the same website waits here and then
  // finds the first one's forward.
  auto held = co_await reg.mutex.lock();
  if (auto it = reg.entries.find(key); it != reg.entries.end()) {
    auto ended = it->second.ssh.try_wait();
    // Reuse needs both a process that still runs and a port that accepts. Anything else is ended
    // and erased before a new start, because a remembered port must be given up by the old `ssh`
    // before the new one can take it.
    if (ended && !*ended && co_await port_answers(it->second.local_port)) co_return through(it->second.local_port);
    co_await end_entry(it->second);
    reg.entries.erase(it);
  }

  std::uint16_t local_port = 0;
  if (remember_port) {
    auto home = data_home_dir();
    if (!home) co_return std::unexpected(forward_error("Could not locate Olva browser storage"));
    // Run on a blocking thread, as the file lock may take up to ten seconds.
    auto port = co_await async::blocking(&remembered_browser_port, *home / "browser", key);
    if (!port) co_return std::unexpected(port.error());
    local_port = *port;
  } else {
    auto port = free_loopback_port();
    if (!port) co_return std::unexpected(forward_error("no free local port: " + port.error().message));
    local_port = *port;
  }

  // The chosen port must be ours to take; no other port replaces it.
  {
    boost::asio::io_context io;
    tcp::acceptor check(io);
    boost::system::error_code ec;
    check.open(tcp::v4(), ec);
    // Without this, connections of an earlier forward still winding down could make the port look
    // taken.
    if (!ec) check.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) check.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), local_port), ec);
    if (ec)
      co_return std::unexpected(forward_error("Could not connect to " + *destination + ": local port " +
                                              std::to_string(local_port) + " on this device is unavailable (" +
                                              ec.message() + "). Close any app or leftover Olva connection using that " +
                                              "port, then retry."));
  }  // closed just before ssh binds it

  bool verbose = verbose_mode();
  async::Command command("ssh");
  if (verbose) command.arg("-v");
  // ControlMaster and ControlPath are off so that this process owns its connection and ending it
  // ends the forward. ExitOnForwardFailure makes `ssh` quit when it cannot listen, which the loop
  // below notices. BatchMode rules out prompts nobody could answer, and "--" keeps a destination
  // that starts with a dash from being read as an option. The remote `cat` runs until its input
  // closes.
  command.args({"-T", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o", "ExitOnForwardFailure=yes", "-o",
                "ConnectTimeout=5", "-o", "ServerAliveInterval=30", "-o", "ControlMaster=no", "-o", "ControlPath=none", "-L",
                local_forward_spec(website->host, website->port, local_port), "--", *destination, "exec cat >/dev/null"});
  // Standard error is piped so its last line can explain a failure. In verbose mode a log file
  // takes its place, if one can be made.
  command.set_stdin(async::Stdio::pipe).set_stdout(async::Stdio::null).set_stderr(async::Stdio::pipe);
  if (verbose)
    if (auto log = verbose_log_file(machine)) command.stderr_to_file(*log);
  auto ssh = command.spawn(co_await boost::asio::this_coro::executor);
  if (!ssh) co_return std::unexpected(forward_error(lookup_program_with_hint("ssh", ssh.error())));

  // One hundred rounds with a 100 ms pause each come to ten seconds, or about 35 if every probe
  // also uses its 250 ms.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The exit is checked before the port, so an `ssh` that has quit is reported with its own
    // words instead of being polled to the end.
    auto ended = ssh->try_wait();
    if (ended && *ended) {
      std::string said;
      if (auto& err = ssh->stderr_pipe()) said = (co_await async::read_to_end(*err, 1 << 20)).value_or("");
      co_return std::unexpected(
          forward_error("Could not forward through " + *destination + ": " + last_line(said).value_or("ssh exited")));
    }
    if (co_await port_answers(local_port)) {
      // Registered only once the port answers, so a failed start leaves no entry behind. The child
      // moves into the registry, which keeps its input open.
      reg.entries.insert_or_assign(key, ForwardEntry{std::move(*ssh), local_port});
      co_return through(local_port);
    }
    co_await async::sleep(100ms);
  }
  (void)ssh->kill();
  co_return std::unexpected(forward_error("The connection through " + *destination + " did not become ready"));
}

}  // namespace olva::core::acp
