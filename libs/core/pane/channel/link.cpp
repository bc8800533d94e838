/*
 * Carries requests and answers between a client and a pane server as lines of JSON over one
 * connection. A request is encoded and written as a whole line; answers come back through
 * read_pane_line, whose leftover bytes stay on the connection for the next read.
 * read_link_response takes the greeting from the first line that holds a record, then decodes that
 * line and later ones into answers. exchange_on_link pairs one write with one read, and
 * ask_local_pane builds on it. Failures become PaneSessionError, which to_base_error reduces for
 * callers that only report.
 */
#include "core/pane/channel/link.h"

#include "core/pane/channel/attachment_upload.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json/parse.h"
#include "base/json/record.h"
#include "base/async/timer.h"
#include "base/log/log.h"
#include "base/text.h"
#include "core/pane/protocol/request_lines.h"

namespace olva::core::pane {

namespace asio = boost::asio;
using base::async::Task;
namespace proto = protocol;
namespace json = base::json;

std::string PaneSessionError::to_string() const {
  switch (kind) {
    case Kind::not_running: return "no Olva session is running in that pane";
    case Kind::failure: return detail;
    case Kind::closed: return "the session closed the connection";
    case Kind::cut: return context + ": the connection to the session was cut (" + detail + ")";
    case Kind::said: return "the session said: " + detail;
    case Kind::incompatible:
      return "This Olva build cannot read the running session. Update Olva so the app and session use compatible "
             "builds. The agent has not been stopped; terminal mode may still be used. Details: " +
             detail;
    case Kind::io: return detail;
  }
  return detail;
}

base::ErrorKind base_error_kind(const PaneSessionError& error) {
  using Kind = PaneSessionError::Kind;
  switch (error.kind) {
    case Kind::not_running: return base::ErrorKind::unavailable;
    case Kind::closed:
    case Kind::cut: return base::ErrorKind::closed;
    case Kind::incompatible: return base::ErrorKind::parse;
    case Kind::io: return error.io ? error.io->kind : base::ErrorKind::io;
    case Kind::failure:
    case Kind::said: return base::ErrorKind::other;
  }
  return base::ErrorKind::other;
}

base::Error to_base_error(const PaneSessionError& error) {
  return base::Error(base_error_kind(error), error.to_string(), error.io ? error.io->os_error : 0);
}

Task<std::expected<LinkConnection, PaneSessionError>> connect_local_pane(std::filesystem::path endpoint) {
  auto stream = co_await connect_ipc_endpoint(endpoint);
  if (!stream) {
    if (is_nobody_listening(stream.error())) co_return std::unexpected(PaneSessionError::not_running());
    co_return std::unexpected(PaneSessionError::from_io(stream.error()));
  }
  co_return LinkConnection(std::move(*stream));
}

Task<std::expected<void, PaneSessionError>> write_pane_line(LinkConnection& connection, const proto::Request& request) {
  // The line lives in the coroutine's frame, so the buffer stays valid while the write is awaited.
  // A request that cannot be encoded fails before a byte is sent.
  std::string line;
  line.reserve(128);
  OLVA_CO_TRY_MAP(proto::write_request(request, line), PaneSessionError::from_io);
  line.push_back('\n');
  boost::system::error_code ec;
  co_await asio::async_write(connection.stream, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(PaneSessionError::from_io(base::Error(base::ErrorKind::io, ec.message(), ec.value())));
  co_return std::expected<void, PaneSessionError>{};
}

Task<std::expected<std::optional<std::string>, PaneSessionError>> read_pane_line(LinkConnection& connection) {
  auto line = OLVA_CO_TRY_MAP(co_await read_stream_line(connection.stream, connection.lines, "the pane"),
                              PaneSessionError::from_io);
  co_return line;
}

namespace {

/// The greeting keys of a line, read as one record.
struct LinkGreeting {
  // The one key without a default: a first line lacking it fails the read, while the other keys,
  // when absent, read as false or none.
  std::string olva_version;
  std::optional<std::string> olva_machine;
  bool resource_health = false;
  bool folder_replies = false;
};
OLVA_JSON_RECORD(LinkGreeting, olva_version, (olva_machine, json::defaulted), (resource_health, json::defaulted),
                 (folder_replies, json::defaulted))

/// What kind of record a line that is no readable response was.
struct LineKind {
  std::string type;
};
OLVA_JSON_RECORD(LineKind, type)

}  // namespace

// Goes line by line, dropping a trailing "\r" and each leading "olva: ". Of "starting\r\nolva:
// Olva socket is not running: gone" the first line is passed over and the second, once stripped,
// gives not_running. The match needs the colon and space after "running"; without them the whole
// text goes into a cut.
PaneSessionError classify_connect_failure(std::string context, std::string failure) {
  std::string_view rest(failure);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (line.starts_with("olva: ")) line.remove_prefix(6);
    if (line.starts_with("Olva socket is not running: ")) return PaneSessionError::not_running();
  }
  // `rest` and `line` view into `failure`, so it is moved from only here, after the loop.
  return PaneSessionError::cut(std::move(context), std::move(failure));
}

// Depends on the wording of the reader's message: text that stops inside a record must give one
// beginning with "EOF while parsing", or it is reported as an incompatible build.
PaneSessionError link_read_error(const base::Error& reader_error) {
  if (reader_error.message.starts_with("EOF while parsing"))
    return PaneSessionError::from_io(
        base::Error(base::ErrorKind::io, "The connection ended before the session finished its reply"));
  return PaneSessionError::incompatible(reader_error.to_string());
}

std::optional<std::string> read_error_text(const RelayErrors& errors) {
  // The object is const but must still be locked. The returned string is built before the guard
  // lets go, so it shares nothing with text the relay adds later.
  std::lock_guard lock(const_cast<std::mutex&>(errors.mutex));
  auto text = base::trim_ascii_space(errors.text);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

base::Result<proto::PaneGreeting> parse_link_greeting(std::string_view line) {
  auto g = OLVA_TRY(json::read<LinkGreeting>(line));
  return proto::PaneGreeting{std::move(g.olva_version), g.resource_health, g.folder_replies, std::move(g.olva_machine)};
}

Task<std::expected<std::optional<proto::Response>, PaneSessionError>> read_link_response(LinkConnection& connection) {
  for (;;) {
    auto line = OLVA_CO_TRY(co_await read_pane_line(connection));
    if (!line) co_return std::nullopt;
    const std::string& text = *line;
    if (!base::is_valid_utf8(text))
      co_return std::unexpected(PaneSessionError::from_io(
          base::Error(base::ErrorKind::invalid_input, "stream did not contain valid UTF-8")));
    if (base::trim_ascii_space(text).empty()) continue;
    auto value = OLVA_CO_TRY_MAP(json::parse(text), link_read_error);
    // Only the first record's greeting is kept. A line such as {"type":"ok"} in that place fails
    // here for want of olva_version, before its answer is looked at.
    if (!connection.greeting) {
      auto g = OLVA_CO_TRY_MAP(json::read<LinkGreeting>(value, text), link_read_error);
      connection.greeting = proto::PaneGreeting{std::move(g.olva_version), g.resource_health, g.folder_replies,
                                                std::move(g.olva_machine)};
    }
    auto response = proto::read_response_value(value, text);
    if (response) co_return std::move(*response);
    auto kind = json::read<LineKind>(value, text);
    // Only updates may be skipped. Passing over an unreadable answer would leave exchange_on_link
    // waiting, or taking a later line for its reply.
    if (kind && kind->type == "update") {
      OLVA_WARN("olva_core::link", "passed over an update this build cannot read",
                {"version", connection.greeting->olva_version}, {"why", response.error().to_string()});
      continue;
    }
    co_return std::unexpected(link_read_error(response.error()));
  }
}

Task<std::expected<proto::Response, PaneSessionError>> exchange_on_link(LinkConnection& connection,
                                                                          const proto::Request& request) {
  OLVA_CO_TRY(co_await write_pane_line(connection, request));
  // Takes whatever answer comes first, with no matching against the request, so no other answer
  // may be outstanding on the connection.
  auto answer = OLVA_CO_TRY(co_await read_link_response(connection));
  if (!answer) co_return std::unexpected(PaneSessionError::closed());
  if (auto* e = std::get_if<proto::response::Error>(&*answer))
    co_return std::unexpected(PaneSessionError::said(e->message));
  co_return std::move(*answer);
}

Task<std::expected<proto::Response, PaneSessionError>> ask_local_pane(proto::Request request, std::filesystem::path endpoint) {
  auto connection = OLVA_CO_TRY(co_await connect_local_pane(endpoint));
  // Runs on the same connection ahead of the request and hands back the one to send; a failure
  // here means the request is never written.
  request = OLVA_CO_TRY(co_await upload_attachments(connection, std::move(request)));
  auto answer = co_await exchange_on_link(connection, request);
  co_return answer;
}

namespace {

Task<std::expected<PresenceConnection, PaneSessionError>> presence_connection(std::filesystem::path endpoint) {
  auto connection = OLVA_CO_TRY(co_await connect_local_pane(endpoint));
  OLVA_CO_TRY(co_await write_pane_line(connection, proto::request::WatchPresence{}));
  auto first = OLVA_CO_TRY(co_await read_link_response(connection));
  // Bytes read past the first answer move along inside the connection. An early end of stream is a
  // success with no answer.
  co_return PresenceConnection{std::move(connection), std::move(first)};
}

}  // namespace

Task<base::Result<std::expected<PresenceConnection, PaneSessionError>>> open_presence_connection(
    std::filesystem::path endpoint) {
  // One limit spans all three steps: a connect that takes 1.5 s leaves 0.5 s for the request and
  // its first answer.
  co_return co_await base::async::with_timeout(kPresenceConnectLimit, presence_connection(std::move(endpoint)));
}

}  // namespace olva::core::pane
