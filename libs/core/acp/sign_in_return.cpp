/*
 * Listens on a loopback callback port for the browser's return and passes the requests to a
 * handler until a shutdown signal or the time limit ends it. Starting reads the link, binds the
 * listeners, opens the tunnel and only then starts serving, so a failure on the way leaves nothing
 * listening. The serving tasks share one `ReturnRoute`; its slot holds the sole sender of the
 * outcome, and a serving task that ends with the slot still full reports the failure itself.
 * `DeliveryClient` is the outgoing side: one direct request whose answer is reduced to a status.
 */
#include "core/acp/sign_in_return.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/async/timer.h"
#include "core/acp/forward.h"
#include "core/acp/sign_in_link.h"

namespace olva::core::acp {

namespace async = base::async;
namespace http = boost::beast::http;
using async::Task;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

/// How long one browser connection may take to send its request.
constexpr auto kRequestLimit = 30s;
constexpr std::size_t kBodyLimit = 16384;

const char kExpired[] = "Sign-in expired without a browser return. Check the original login before starting another attempt.";
const char kClosedEarly[] = "The sign-in return listener closed before authorization completed";

base::Error port_taken(std::uint16_t port) {
  return base::Error(base::ErrorKind::busy, "Sign-in return port " + std::to_string(port) +
                                                " is already in use or unavailable on this device. Finish the pending "
                                                "sign-in or cancel it before trying again.");
}

// Makes an awaited operation store its error in `ec` instead of throwing, so callers check `ec`
// after the await. `ec` must outlive the operation.
auto use_ec(boost::system::error_code& ec) { return boost::asio::redirect_error(boost::asio::use_awaitable, ec); }

Task<base::Result<tcp::socket>> accept_one(tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  auto socket = co_await acceptor.async_accept(use_ec(ec));
  if (ec) co_return base::fail(base::ErrorKind::io, ec.message());
  co_return std::move(socket);
}

/// Reads one request; its body only up to kBodyLimit.
Task<base::Result<ReturnRequest>> read_request(tcp::socket& socket) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(kBodyLimit);
  boost::system::error_code ec;
  co_await http::async_read(socket, buffer, parser, use_ec(ec));
  // An error before the header is complete leaves nothing to answer. A later one, such as a
  // connection dropped within the body, still yields method, target and headers, with
  // `body_complete` false and the body left empty.
  if (!parser.is_header_done()) co_return base::fail(base::ErrorKind::io, ec ? ec.message() : "no request");
  const auto& message = parser.get();
  ReturnRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (ec) request.body_complete = false;
  else request.body = message.body();
  co_return request;
}

Task<void> write_page(tcp::socket& socket, const ReturnPage& page) {
  http::response<http::string_body> response{static_cast<http::status>(page.status), 11};
  for (const auto& [name, value] : page.headers) response.set(name, value);
  response.keep_alive(false);
  response.body() = page.body;
  // Sets the content length from the body, so it has to come after the body is filled in.
  response.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(socket, response, use_ec(ec));
}

/// One browser connection: one request, one page, then closed.
Task<void> serve_connection(tcp::socket socket, ReturnHandler handler, std::shared_ptr<ReturnRoute> route) {
  // The limit covers reading alone; the handler's own work, such as a delivery, isn't cut off by
  // it. Without a readable request the socket just closes, with no page.
  auto request = co_await async::with_timeout(kRequestLimit, read_request(socket));
  if (!request) co_return;
  auto page = co_await handler(std::move(*request), route);
  co_await write_page(socket, page);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

Task<base::Result<DeliveryAnswer>> exchange(std::string method, base::Url url,
                                            std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::string host = url.host.value_or("");
  // The resolver takes an IPv6 literal without brackets: `[::1]` has 5 characters, so 3 are taken
  // from position 1, giving `::1`.
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(url.port_or_default().value_or(80)), use_ec(ec));
  if (ec) co_return base::fail(base::ErrorKind::io, ec.message());
  tcp::socket socket(ex);
  co_await boost::asio::async_connect(socket, endpoints, use_ec(ec));
  if (ec) co_return base::fail(base::ErrorKind::io, ec.message());
  std::string target = url.pathname().empty() ? "/" : url.pathname();
  if (url.query) target += "?" + *url.query;
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.method_string(method);
  for (const auto& [name, value] : headers) request.set(name, value);
  if (request.find(http::field::host) == request.end()) request.set(http::field::host, url.host.value_or(""));
  request.keep_alive(false);
  request.body() = std::move(body);
  request.prepare_payload();
  co_await http::async_write(socket, request, use_ec(ec));
  if (ec) co_return base::fail(base::ErrorKind::io, ec.message());
  boost::beast::flat_buffer buffer;
  // Only the header is read, since the status is all that is returned; an answer's body is left on
  // the socket, which closes on return.
  http::response_parser<http::empty_body> parser;
  co_await http::async_read_header(socket, buffer, parser, use_ec(ec));
  if (ec) co_return base::fail(base::ErrorKind::io, ec.message());
  co_return DeliveryAnswer{parser.get().result_int()};
}

}  // namespace

struct ReturnListener::Impl {
  tcp::acceptor acceptor;
};

// The constructor and the defaulted members are defined here, where `Impl` is complete, as
// `std::unique_ptr` needs that to destroy it.
ReturnListener::ReturnListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReturnListener::ReturnListener(ReturnListener&&) noexcept = default;
ReturnListener& ReturnListener::operator=(ReturnListener&&) noexcept = default;
ReturnListener::~ReturnListener() = default;
std::uint16_t ReturnListener::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

ReturnPage return_page(unsigned status, std::string text) {
  return ReturnPage{status,
                    {{"content-type", "text/plain; charset=utf-8"},
                     {"cache-control", "no-store"},
                     {"referrer-policy", "no-referrer"},
                     {"content-security-policy", "default-src 'none'; frame-ancestors 'none'"}},
                    std::move(text)};
}

Task<base::Result<DeliveryAnswer>> DeliveryClient::send(std::string method, std::string url,
                                                        std::vector<std::pair<std::string, std::string>> headers,
                                                        std::string body) const {
  auto parsed = base::parse_url(url);
  if (!parsed || parsed->scheme != "http" || !parsed->host)
    co_return base::fail(base::ErrorKind::invalid_input, "not an http address: " + url);
  // The connection goes straight to the address: no proxy is asked, and an answer that redirects
  // is the answer.
  co_return co_await async::with_timeout(limit, exchange(std::move(method), std::move(*parsed), std::move(headers), std::move(body)));
}

Task<base::Result<ReturnListener>> bind_return_listener(std::string address, std::uint16_t port) {
  boost::system::error_code ec;
  // Accepts a literal only and looks no name up; that is why `localhost` is turned into two
  // literals before this is called.
  auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) co_return std::unexpected(port_taken(port));
  auto ex = co_await boost::asio::this_coro::executor;
  // Attempts 0 to 25 are 26 tries with 25 pauses of 20 ms, about 500 ms in all. A fresh acceptor
  // per try drops whatever the failed one had opened, and an error other than address in use gives
  // up at once.
  for (int retry = 0;; ++retry) {
    tcp::acceptor acceptor(ex);
    tcp::endpoint endpoint(ip, port);
    acceptor.open(endpoint.protocol(), ec);
    // Keeps the `::1` listener to IPv6, apart from the IPv4 listener on the same port.
    if (!ec && ip.is_v6()) acceptor.set_option(boost::asio::ip::v6_only(true), ec);
    // Has to be set before `bind`. On POSIX systems it allows binding while old connections on the
    // port are still in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(tcp::acceptor::max_listen_connections, ec);
    if (!ec) co_return ReturnListener(std::make_unique<ReturnListener::Impl>(ReturnListener::Impl{std::move(acceptor)}));
    if (ec != boost::asio::error::address_in_use || retry == 25) co_return std::unexpected(port_taken(port));
    co_await async::sleep(20ms);
  }
}

Task<void> serve_sign_in_return(ReturnListener listener, ReturnHandler handler, async::watch::Receiver<int> shutdown,
                                std::shared_ptr<ReturnRoute> route, std::chrono::nanoseconds limit) {
  // One deadline for the whole run, so neither new connections nor the graceful finish extend it.
  const auto deadline = async::Clock::now() + std::chrono::duration_cast<async::Clock::duration>(limit);
  bool expired = false;
  {
    async::TaskSet connections(co_await boost::asio::this_coro::executor);
    auto& acceptor = listener.impl_->acceptor;
    for (;;) {
      // The first to complete wins and the other two are cancelled; the index tells which: 0 a
      // connection or a failed accept, 1 the shutdown signal, 2 the deadline. A failed accept and
      // a shutdown both leave `expired` false.
      auto next = co_await (accept_one(acceptor) || shutdown.changed() || async::sleep_until(deadline));
      if (next.index() == 0) {
        auto socket = std::get<0>(std::move(next));
        if (!socket) break;  // the listener failed
        connections.spawn(serve_connection(std::move(*socket), handler, route));
        continue;
      }
      expired = next.index() == 2;
      break;
    }
    boost::system::error_code ec;
    // Stops new connections first; those already accepted own their sockets and go on.
    acceptor.close(ec);
    // A graceful end lets the requests under way finish, within the same limit.
    if (!expired && async::Clock::now() < deadline)
      expired = !(co_await async::with_timeout(deadline - async::Clock::now(), connections.join()));
    // Ends what is still running after the wait timed out or was skipped, so no connection of this
    // listener is at work when the slot is checked.
    co_await connections.shutdown();
  }
  auto held = co_await route->slot_mutex.lock();
  // A handler or another listener's task may have taken the sender already; then there is nothing
  // to report. Moving it out and clearing the slot under the lock keeps the outcome from being
  // sent twice.
  if (route->slot) {
    auto sender = std::move(*route->slot);
    route->slot.reset();
    (void)sender.send(std::unexpected(base::Error(base::ErrorKind::other, expired ? kExpired : kClosedEarly)));
  }
}

std::vector<std::unique_ptr<async::TaskSet>> start_return_serving(std::vector<ReturnListener> listeners, ReturnHandler handler,
                                                                 const async::watch::Sender<int>& shutdown,
                                                                 std::shared_ptr<ReturnRoute> route,
                                                                 std::chrono::nanoseconds limit) {
  std::vector<std::unique_ptr<async::TaskSet>> serving;
  for (auto& listener : listeners) {
    auto set = std::make_unique<async::TaskSet>();
    // Each task subscribes to the one shutdown sender, so a single signal reaches all listeners,
    // and all share `route` and its slot.
    set->spawn(serve_sign_in_return(std::move(listener), handler, shutdown.subscribe(), route, limit));
    serving.push_back(std::move(set));
  }
  return serving;
}

Task<base::Result<std::shared_ptr<SignInReturn>>> start_sign_in_return(std::string link_text, std::string machine,
                                                                     ReturnHandler handler) {
  auto link = read_sign_in_link(link_text);
  if (!link) co_return std::unexpected(link.error());
  auto handle = std::make_shared<SignInReturn>();
  handle->sign_in_url = link->sign_in_url;
  // Left as constructed, `serving` holds `NotListening`, its first alternative.
  if (!link->callback) co_return handle;
  const auto& callback = *link->callback;
  std::uint16_t port = callback.port_or_default().value_or(80);
  std::vector<std::string> addresses;
  const std::string host_text = callback.host.value_or("");
  std::string_view host = host_text;
  if (host == "localhost") {
    // A browser may resolve `localhost` to either family, so both are bound, and both must
    // succeed.
    addresses = {"127.0.0.1", "::1"};
  } else {
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    addresses = {std::string(host)};
  }
  std::vector<ReturnListener> listeners;
  for (const auto& address : addresses) {
    auto listener = co_await bind_return_listener(address, port);
    if (!listener) co_return std::unexpected(listener.error());  // the ones bound so far close with `listeners`
    listeners.push_back(std::move(*listener));
  }
  // With the ports held first, a busy port is reported without opening a tunnel.
  auto forwarded = co_await open_website_forward(machine, callback.href(), true);
  if (!forwarded) {
    listeners.clear();  // the port is free again before the error is told
    co_return std::unexpected(forwarded.error());
  }
  auto route = std::make_shared<ReturnRoute>();
  route->callback = callback;
  route->state = link->state;
  route->app_callback = *forwarded;
  auto [outcome_tx, outcome_rx] = async::oneshot::channel<SignInOutcome>();
  // The slot must be filled before serving starts, since an empty slot means the sign-in is
  // already settled.
  route->slot.emplace(std::move(outcome_tx));
  auto [shutdown_tx, shutdown_rx] = async::watch::channel<int>(0);
  auto serving = start_return_serving(std::move(listeners), std::move(handler), shutdown_tx, route);
  handle->listening = true;
  handle->serving = Listening{std::move(serving), std::move(shutdown_tx), std::move(outcome_rx)};
  co_return handle;
}

}  // namespace olva::core::acp
