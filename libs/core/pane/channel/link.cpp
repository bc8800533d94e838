#include "core/pane/channel/link.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/json/parse.h"
#include "core/pane/protocol/request_lines.h"

// g++ 12 inlines Asio's coroutine frame allocation and then misreads its sized delete as a
// mismatch; the frames are allocated and freed by the same awaitable_frame_base operators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace olva::core::pane {

namespace asio = boost::asio;
using base::async::Task;
namespace proto = protocol;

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

Task<std::expected<LinkConnection, PaneSessionError>> connect_local_pane(std::filesystem::path endpoint) {
  auto stream = co_await connect_ipc_endpoint(endpoint);
  if (!stream) {
    if (is_nobody_listening(stream.error())) co_return std::unexpected(PaneSessionError::not_running());
    co_return std::unexpected(PaneSessionError::from_io(stream.error()));
  }
  co_return LinkConnection(std::move(*stream));
}

Task<std::expected<void, PaneSessionError>> write_pane_line(LinkConnection& connection, const proto::Request& request) {
  std::string line;
  line.reserve(128);
  if (auto w = proto::write_request(request, line); !w)
    co_return std::unexpected(PaneSessionError::from_io(w.error()));
  line.push_back('\n');
  boost::system::error_code ec;
  co_await asio::async_write(connection.stream, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(PaneSessionError::from_io(base::Error(base::ErrorKind::io, ec.message(), ec.value())));
  co_return std::expected<void, PaneSessionError>{};
}

Task<std::expected<std::optional<std::string>, PaneSessionError>> read_pane_line(LinkConnection& connection) {
  boost::system::error_code ec;
  auto buffer = asio::dynamic_buffer(connection.buffer, kMaxPaneLine);
  std::size_t n = co_await asio::async_read_until(connection.stream, buffer, '\n',
                                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    if (connection.buffer.empty()) co_return std::nullopt;
    std::string last = std::move(connection.buffer);
    connection.buffer.clear();
    if (!last.empty() && last.back() == '\r') last.pop_back();
    co_return last;
  }
  if (ec == asio::error::not_found)
    co_return std::unexpected(PaneSessionError::from_io(base::Error(base::ErrorKind::invalid_input, "the pane sent a line longer than the limit")));
  if (ec) co_return std::unexpected(PaneSessionError::from_io(base::Error(base::ErrorKind::io, ec.message(), ec.value())));
  std::string line = connection.buffer.substr(0, n - 1);
  connection.buffer.erase(0, n);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

Task<std::expected<std::optional<proto::Response>, PaneSessionError>> read_link_answer(LinkConnection& connection) {
  auto line = co_await read_pane_line(connection);
  if (!line) co_return std::unexpected(line.error());
  if (!*line) co_return std::nullopt;
  auto value = base::json::parse(**line);
  if (!value) co_return std::unexpected(PaneSessionError::incompatible(value.error().to_string()));
  if (!connection.greeting) connection.greeting = proto::read_greeting(*value);
  auto response = proto::read_response_value(*value);
  if (!response) co_return std::unexpected(PaneSessionError::incompatible(response.error().to_string()));
  co_return std::move(*response);
}

Task<std::expected<proto::Response, PaneSessionError>> exchange_on_link(LinkConnection& connection,
                                                                          const proto::Request& request) {
  if (auto w = co_await write_pane_line(connection, request); !w) co_return std::unexpected(w.error());
  auto answer = co_await read_link_answer(connection);
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) co_return std::unexpected(PaneSessionError::closed());
  if (auto* e = std::get_if<proto::response::Error>(&**answer)) co_return std::unexpected(PaneSessionError::said(e->message));
  co_return std::move(**answer);
}

Task<std::expected<proto::Response, PaneSessionError>> ask_local_pane(proto::Request request, std::filesystem::path endpoint) {
  auto connection = co_await connect_local_pane(endpoint);
  if (!connection) co_return std::unexpected(connection.error());
  auto answer = co_await exchange_on_link(*connection, request);
  co_return answer;
}

}  // namespace olva::core::pane
