#pragma once
// Shared by this folder's tests: a client of a pane served on a real endpoint, writing request
// lines and reading whole answer lines.

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <string>

#include "base/async/runtime.h"
#include "core/pane/channel/ipc.h"
#include "core/pane/protocol/request_lines.h"
#include "core/pane/protocol/response_lines.h"

namespace olva::core::pane::testing {

/// A client connection that writes request lines and reads whole answer lines.
struct Client {
  IpcStream stream;
  std::string buffer;

  base::async::Task<void> send(protocol::Request request) {
    std::string line = protocol::write_request_line(request).value();
    co_await boost::asio::async_write(stream, boost::asio::buffer(line), boost::asio::use_awaitable);
  }
  /// The next line, or "" when the stream ended or failed.
  base::async::Task<std::string> line() {
    boost::system::error_code ec;
    auto n = co_await boost::asio::async_read_until(stream, boost::asio::dynamic_buffer(buffer), '\n',
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::string();
    std::string text = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    co_return text;
  }
  base::async::Task<protocol::Response> answer() {
    std::string text = co_await line();
    auto response = protocol::read_pane_response(text);
    EXPECT_TRUE(response) << text;
    if (!response) co_return protocol::Response{protocol::response::Error{"unreadable: " + text}};
    co_return std::move(*response);
  }
};

/// A new client connection to the endpoint.
inline base::async::Task<Client> connect_client(std::filesystem::path endpoint) {
  auto stream = co_await connect_ipc_endpoint(endpoint);
  EXPECT_TRUE(stream);
  co_return Client{std::move(*stream), {}};
}

}  // namespace olva::core::pane::testing
