/*
 * Answers console commands on standard output and prepares inputs and result lines for others. For
 * the runtime command, runtime_answer_at_once settles what needs no waiting, and
 * run_runtime_command calls it first, going on to file links or an agent only when it returns
 * nothing. Printed answers go through print, so a failed write becomes the command's failure. The
 * pane line functions only build text and leave the printing to their caller.
 */
#include "cli/dispatch/answered.h"

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/json/write.h"
#include "base/log/log.h"
#include "base/paths.h"
#include "base/version.h"
#include "cli/dispatch/agents_commands.h"
#include "cli/dispatch/guide.h"
#include "cli/install_path.h"
#include "core/pane/channel/file_link.h"
#include "core/pane/protocol/response_lines.h"
#include "wexel/endpoint.h"

namespace olva::cli::dispatch {

Outcome print(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(1, text.data(), text.size());
    // A signal arrived before any byte was written, so the same text is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, otherwise the loop could repeat forever without progress.
    if (n <= 0) return std::unexpected(base::os_error("could not write to standard output"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string runtime_version_line() {
  return "olva-runtime " + std::to_string(kRuntimeProtocol) + " " + std::string(base::kVersion);
}

base::Result<void> check_session_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 128 && name != "." && name != "..";
  // Bytes are compared as unsigned against fixed ASCII ranges, so the locale plays no part and
  // each byte of a multi-byte UTF-8 letter is refused.
  for (unsigned char c : name)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_');
  if (!ok) return base::fail(base::ErrorKind::invalid_input, "Enter a valid session name");
  return {};
}

// Finds out by binding and listening, then closes the socket again. The number returned is
// therefore not reserved, and another process can take it before the caller binds it.
base::Result<unsigned> available_port(std::string_view address) {
  namespace ip = boost::asio::ip;
  std::string text(address);
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:0"
  // splits into "[::1]" and "0". The brackets come off below, since make_address gets the bare
  // address.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return base::fail(base::ErrorKind::invalid_input, "invalid socket address syntax");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(text.substr(colon + 1), &used);
    // Rejects trailing characters and ports that are too large: for "80x" stoul uses 2 of 3
    // characters. The throw joins stoul's own exceptions, so all bad ports give one message. It
    // also makes the later cast to unsigned short lossless.
    if (used != text.size() - colon - 1 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return base::fail(base::ErrorKind::invalid_input, "invalid socket address syntax");
  }
  boost::system::error_code ec;
  ip::address ip_address = ip::make_address(host, ec);
  if (ec) return base::fail(base::ErrorKind::invalid_input, "invalid socket address syntax");
  // Never run; the acceptor needs it to be constructed, and the calls made on it are synchronous.
  boost::asio::io_context io;
  // Each step runs only while e is clear, so the first failure is the one reported. The acceptor
  // closes when the lambda returns, which lets the second attempt start afresh.
  auto bind = [&](unsigned short p) -> base::Result<unsigned> {
    ip::tcp::acceptor acceptor(io);
    ip::tcp::endpoint endpoint(ip_address, p);
    boost::system::error_code e;
    acceptor.open(endpoint.protocol(), e);
    if (!e) acceptor.bind(endpoint, e);
    if (!e) acceptor.listen(boost::asio::socket_base::max_listen_connections, e);
    ip::tcp::endpoint local;
    if (!e) local = acceptor.local_endpoint(e);
    if (e)
      return std::unexpected(base::Error(e == boost::asio::error::address_in_use ? base::ErrorKind::busy
                                                                                 : base::ErrorKind::io,
                                         e.message(), e.value()));
    return local.port();
  };
  auto got = bind(static_cast<unsigned short>(port));
  // Only a port already in use leads to a system-chosen one, by binding port 0. Other failures,
  // such as no permission for a low port, are returned as they are.
  if (!got && got.error().kind == base::ErrorKind::busy) got = bind(0);
  return got;
}

// An empty optional means that the answer needs waiting, not that it failed; failures are returned
// inside the Outcome.
std::optional<Outcome> runtime_answer_at_once(const Runtime& args) {
  // The first option present decides; the rest are ignored.
  if (args.session_socket) {
    if (auto ok = check_session_name(*args.session_socket); !ok) return std::unexpected(CommandError(ok.error()));
    auto endpoint = wexel::core_endpoint(*args.session_socket);
    if (!endpoint) return std::unexpected(CommandError(endpoint.error()));
    return print(endpoint->string() + "\n");
  }
  if (args.available_port) {
    auto port = available_port(*args.available_port);
    if (!port) return std::unexpected(CommandError(port.error()));
    return print(std::to_string(*port) + "\n");
  }
  // These wait on files or an agent, so they run on the runtime.
  if (args.resolve_file_link || !args.resolve_file_links.empty() || args.agent) return std::nullopt;
  // Refused by name, since falling through would answer with the version line as if the option had
  // not been given.
  if (args.prepare_agents) return std::unexpected(not_available("olva runtime --prepare-agents"));
  if (args.mux) return std::unexpected(not_available("olva runtime --mux"));
  if (args.upgrade) return std::unexpected(not_available("olva runtime --upgrade"));
  return print(runtime_version_line() + "\n");
}

// Holds its arguments by reference across waits, so the caller must keep them alive until the task
// has finished.
base::async::Task<Outcome> run_runtime_command(const Runtime& args) {
  if (auto answer = runtime_answer_at_once(args)) co_return std::move(*answer);
  namespace proto = core::pane::protocol;
  if (args.resolve_file_link) {
    // A link that does not resolve is answered, not failed.
    auto resolved = co_await base::async::blocking(&core::pane::resolve_file_link_path, *args.resolve_file_link);
    // Both results become one protocol response line, so a reader looks inside the answer, not at
    // the exit status, to learn whether the link resolved.
    proto::Response answer = resolved ? proto::Response(proto::response::FileLink{std::move(*resolved)})
                                      : proto::Response(proto::response::Error{resolved.error().message});
    co_return print(proto::write_response(answer) + "\n");
  }
  if (!args.resolve_file_links.empty()) {
    auto resolved = co_await base::async::blocking(&core::pane::resolve_each_file_link, args.resolve_file_links);
    co_return print(base::json::write(resolved) + "\n");
  }
  if (args.agent) co_return co_await run_runtime_agent(*args.agent);
  co_return print(runtime_version_line() + "\n");  // not reached: answered at once above
}

Outcome run_guide(const Guide& args) {
  if (args.topic) return print(guide_text(*args.topic));
  return print(guide_index());
}

Outcome run_log() {
  auto path = base::log::log_file_location();
  if (!path)
    return std::unexpected(CommandError(base::ErrorKind::unavailable, "there is nowhere to keep a log on this machine (" +
                                                                          path.error().to_string() + ")"));
  return print(path->string() + "\n");
}

bool relaying_from_here() { return relay_setting().has_value(); }

CommandError relay_refusal() {
  return CommandError(base::ErrorKind::permission_denied, "relaying from this machine is not supported");
}

InterceptInputs intercept_inputs(const Intercept& args) {
  InterceptInputs in;
  in.pane = args.id;
  // Only settings that were given are listed, in this fixed order whatever their order on the
  // command line. An absent option adds no entry, which keeps it distinct from one given as empty
  // text.
  if (args.agent) in.changes.emplace_back(SettingKind::agent, *args.agent);
  if (args.connection) in.changes.emplace_back(SettingKind::connection, *args.connection);
  if (args.model) in.changes.emplace_back(SettingKind::model, *args.model);
  if (args.mode) in.changes.emplace_back(SettingKind::mode, *args.mode);
  if (args.effort) in.changes.emplace_back(SettingKind::effort, *args.effort);
  in.prompt = args.prompt;
  in.folder = args.folder;
  in.options = args.options;
  in.json = args.json;
  in.interrupt = args.delivery.interrupt;
  in.no_wait = args.delivery.no_wait;
  // Allow is tested first, so it wins if both flags are set.
  in.permission = args.allow     ? InterceptInputs::Permission::allow
                  : args.decline ? InterceptInputs::Permission::decline
                                 : InterceptInputs::Permission::none;
  return in;
}

std::string pane_upgrade_line(std::string_view pane) { return "Runtime switch requested for " + std::string(pane); }
std::string pane_swap_line(std::string_view first, std::string_view second) {
  return "Swapped " + std::string(first) + " and " + std::string(second);
}
std::string pane_close_line(std::string_view pane) { return "Closed " + std::string(pane); }
// With one name the line reads "Renamed a to c"; with a second it reads "Renamed a and b to c".
std::string pane_rename_line(std::string_view replaced, std::optional<std::string_view> also_replaced,
                             std::string_view label) {
  std::string out = "Renamed " + std::string(replaced);
  if (also_replaced) out += " and " + std::string(*also_replaced);
  return out + " to " + std::string(label);
}
std::string pane_rename_tab_line(std::string_view former, std::string_view label) {
  return "Renamed " + std::string(former) + " to " + std::string(label);
}

}  // namespace olva::cli::dispatch
