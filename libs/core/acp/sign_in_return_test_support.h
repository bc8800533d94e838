#pragma once
// Shared by the sign-in return tests: a browser's raw request to a listener, and whether a port
// is free to bind again.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <string>

namespace olva::core::acp::testing {

/// Sends one raw HTTP request to `address`:`port` and gives the whole answer.
inline std::string ask(const std::string& address, std::uint16_t port, const std::string& request) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(boost::asio::ip::make_address(address), port), ec);
  if (ec) return "no connection: " + ec.message();
  boost::asio::write(s, boost::asio::buffer(request), ec);
  std::string out;
  char buf[1024];
  for (;;) {
    auto n = s.read_some(boost::asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

/// Whether `address`:`port` binds as the listeners bind it: the closed connections' TIME_WAIT
/// does not hold the port.
inline bool bindable(const std::string& address, std::uint16_t port) {
  using boost::asio::ip::tcp;
  boost::asio::io_context io;
  tcp::acceptor a(io);
  tcp::endpoint e(boost::asio::ip::make_address(address), port);
  boost::system::error_code ec;
  a.open(e.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(e, ec);
  return !ec;
}

}  // namespace olva::core::acp::testing
