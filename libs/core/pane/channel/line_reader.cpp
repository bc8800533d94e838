#include "core/pane/channel/line_reader.h"

#include <sys/socket.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

namespace olva::core::pane {

namespace asio = boost::asio;
using base::Error;
using base::ErrorKind;

namespace {

/// The line at the front of `buffer`, taken out with its "\n", if one is there.
std::optional<std::string> take_line(LineBuffer& buffer) {
  auto end = buffer.bytes.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = buffer.bytes.substr(0, end);
  buffer.bytes.erase(0, end + 1);
  return line;
}

/// What one read gave without waiting.
enum class Filled { some, nothing_yet, ended, failed };

/// Adds what the socket holds now to `buffer`, without waiting: a line that has already arrived is
/// taken without a turn of the event loop (a read through the loop completes on its next turn).
Filled fill_now(IpcStream& stream, LineBuffer& buffer, boost::system::error_code& ec) {
  if (buffer.bytes.size() >= kMaxPaneLine) return Filled::nothing_yet;  // the limit is the loop read's to report
  char chunk[4096];
  std::size_t room = std::min(sizeof chunk, kMaxPaneLine - buffer.bytes.size());
  for (;;) {
    ssize_t n = ::recv(stream.native_handle(), chunk, room, MSG_DONTWAIT);
    if (n > 0) {
      buffer.bytes.append(chunk, static_cast<std::size_t>(n));
      return Filled::some;
    }
    if (n == 0) return Filled::ended;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Filled::nothing_yet;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return Filled::failed;
  }
}

}  // namespace

base::async::Task<base::Result<std::optional<std::string>>> read_stream_line(IpcStream& stream, LineBuffer& buffer,
                                                                            std::string_view peer) {
  if (buffer.at_end) co_return std::nullopt;
  boost::system::error_code ec;
  std::optional<std::string> line = take_line(buffer);
  while (!line) {
    auto filled = fill_now(stream, buffer, ec);
    if (filled == Filled::some) {
      line = take_line(buffer);
      continue;
    }
    if (filled == Filled::ended) ec = asio::error::eof;
    if (filled == Filled::nothing_yet) {
      auto dyn = asio::dynamic_buffer(buffer.bytes, kMaxPaneLine);
      std::size_t n = co_await asio::async_read_until(stream, dyn, '\n', asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        line = buffer.bytes.substr(0, n - 1);
        buffer.bytes.erase(0, n);
        break;
      }
    }
    if (ec == asio::error::eof) {
      buffer.at_end = true;
      if (buffer.bytes.empty()) co_return std::nullopt;
      line = std::move(buffer.bytes);
      buffer.bytes.clear();
    } else if (ec == asio::error::not_found) {
      co_return std::unexpected(Error(ErrorKind::invalid_input, std::string(peer) + " sent a line longer than the limit"));
    } else {
      co_return std::unexpected(Error(ErrorKind::io, ec.message(), ec.value()));
    }
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  co_return line;
}

}  // namespace olva::core::pane
