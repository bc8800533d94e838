#include "core/pane/channel/line_reader.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/pane/channel/link.h"

// g++ 12 inlines Asio's coroutine frame allocation and then misreads its sized delete as a
// mismatch; the frames are allocated and freed by the same awaitable_frame_base operators.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace olva::core::pane {

namespace asio = boost::asio;
using base::Error;
using base::ErrorKind;

base::async::Task<base::Result<std::optional<std::string>>> StreamLineReader::next() {
  // A stream that ended stays ended: asking the socket again could wait for ever.
  if (at_end_) co_return std::nullopt;
  boost::system::error_code ec;
  auto dyn = asio::dynamic_buffer(buffer_, kMaxPaneLine);
  std::size_t n = co_await asio::async_read_until(stream_, dyn, '\n', asio::redirect_error(asio::use_awaitable, ec));
  std::string line;
  if (ec == asio::error::eof) {
    at_end_ = true;
    if (buffer_.empty()) co_return std::nullopt;
    line = std::move(buffer_);
    buffer_.clear();
  } else if (ec == asio::error::not_found) {
    co_return std::unexpected(Error(ErrorKind::invalid_input, "the client sent a line longer than the limit"));
  } else if (ec) {
    co_return std::unexpected(Error(ErrorKind::io, ec.message(), ec.value()));
  } else {
    line = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  co_return line;
}

}  // namespace olva::core::pane
