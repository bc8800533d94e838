#include "core/pane/channel/line_reader.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace olva::core::pane {

namespace asio = boost::asio;
using base::Error;
using base::ErrorKind;

base::async::Task<base::Result<std::optional<std::string>>> read_stream_line(IpcStream& stream, LineBuffer& buffer,
                                                                            std::string_view peer) {
  if (buffer.at_end) co_return std::nullopt;
  boost::system::error_code ec;
  auto dyn = asio::dynamic_buffer(buffer.bytes, kMaxPaneLine);
  std::size_t n = co_await asio::async_read_until(stream, dyn, '\n', asio::redirect_error(asio::use_awaitable, ec));
  std::string line;
  if (ec == asio::error::eof) {
    buffer.at_end = true;
    if (buffer.bytes.empty()) co_return std::nullopt;
    line = std::move(buffer.bytes);
    buffer.bytes.clear();
  } else if (ec == asio::error::not_found) {
    co_return std::unexpected(Error(ErrorKind::invalid_input, std::string(peer) + " sent a line longer than the limit"));
  } else if (ec) {
    co_return std::unexpected(Error(ErrorKind::io, ec.message(), ec.value()));
  } else {
    line = buffer.bytes.substr(0, n - 1);
    buffer.bytes.erase(0, n);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

}  // namespace olva::core::pane
