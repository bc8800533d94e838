// The return handler behind a sign-in's listeners, the start that picks local or relayed sign-in,
// and the one wait on the outcome.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/string.hpp>

#include <csignal>

#include "base/async/timer.h"
#include "core/acp/sign_in_link.h"
#include "core/acp/sign_in_return.h"

namespace olva::core::acp {

namespace async = base::async;
using async::Task;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Bounds the whole request target, path and query together; exactly 16384 characters still pass.
constexpr std::size_t kTargetLimit = 16384;

const char kMismatch[] = "This return does not match the sign-in.";
const char kDelivered[] = "Browser response delivered. Return to Olva; the app still needs to confirm access.";
const char kUndelivered[] = "The browser return could not be delivered. Return to Olva for details.";
const char kUnreachable[] =
    "Could not reach the app's sign-in callback. Check that the original login is still running on its machine.";
const char kRejected[] = "The app rejected the browser return. Check the original login before trying again.";

using Pairs = std::vector<std::pair<std::string, std::string>>;

/// `application/x-www-form-urlencoded` pairs: empty pieces skipped, a piece without "=" has an
/// empty value.
Pairs form_pairs(std::string_view text) {
  Pairs pairs;
  while (!text.empty()) {
    // Pieces are cut before anything is decoded, so an encoded "&" or "=" (%26, %3D) stays inside
    // its name or value.
    auto amp = text.find('&');
    auto piece = text.substr(0, amp);
    // With no "&" left the rest becomes empty, which ends the loop. "a=1&&b" gives the pieces
    // "a=1", "" and "b".
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    // The first "=" splits, so "a=b=c" is the name "a" with the value "b=c".
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) pairs.emplace_back(base::form_decode(piece), "");
    else pairs.emplace_back(base::form_decode(piece.substr(0, eq)), base::form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

// First header of that name, ignoring case, or null. The pointer is into `request`, so it lasts
// only as long as that request's headers stay unchanged.
const std::string* header(const ReturnRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers)
    if (boost::beast::iequals(key, name)) return &value;
  return nullptr;
}

/// Visible ASCII or tabs only.
bool plain_header_value(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 32 || c > 126)) return false;
  return true;
}

/// The callback's host and port as the browser names them (the port only when not the default).
std::string expected_authority(const base::Url& callback) {
  std::string authority = callback.host.value_or("");
  if (callback.port) authority += ":" + std::to_string(*callback.port);
  return authority;
}

// Counts the pairs called `name` and points `*value` at the first. With a count of 0 `*value` is
// left as it was, so callers test the count before reading it.
std::size_t count_named(const Pairs& pairs, std::string_view name, const std::string** value) {
  std::size_t n = 0;
  for (const auto& [key, v] : pairs)
    if (key == name) {
      if (n++ == 0) *value = &v;
    }
  return n;
}

/// Delivers the return to the app through the tunnel; the outcome for the waiter.
Task<SignInOutcome> deliver(const ReturnRequest& request, const ReturnRoute& route, std::string_view query,
                            bool has_query, const std::string& authority) {
  // The references and views stay valid across the await below because handle_sign_in_return owns
  // what they point to and awaits this call directly.
  auto target = base::parse_url(route.app_callback);
  if (!target) co_return base::fail(base::ErrorKind::other, "Invalid sign-in return connection");
  // The return's query replaces the callback's rather than joining it: "/cb?x=1" with a return to
  // "/cb?x=1&code=2" is sent with x once. It goes on as received, not rebuilt from decoded pairs.
  if (has_query) target->query = std::string(query);
  else target->query.reset();
  // The app is told the host the browser used, not the tunnel's address. Of the browser's own
  // headers only content-type is passed on.
  Pairs headers{{"host", authority}};
  if (const auto* type = header(request, "content-type")) headers.emplace_back("content-type", *type);
  auto answer = co_await route.client.send(request.method, target->href(), std::move(headers), request.body);
  if (!answer) co_return base::fail(base::ErrorKind::unavailable, kUnreachable);
  // A redirect counts as acceptance: 302 is inside 200 to 399, 400 is not.
  if (answer->status < 200 || answer->status > 399) co_return base::fail(base::ErrorKind::other, kRejected);
  co_return SignInOutcome{};
}

}  // namespace

// Checks come first and the slot is taken after the last of them, so a refused request leaves the
// sign-in open for the right one. Both parameters are held by value because the views and pointers
// below reach into them across awaits.
Task<ReturnPage> handle_sign_in_return(ReturnRequest request, std::shared_ptr<ReturnRoute> route) {
  const auto& callback = route->callback;
  const std::string authority = expected_authority(callback);
  if (request.method != "GET" && request.method != "POST") co_return return_page(400, kMismatch);

  std::string_view target = request.target;
  const auto mark = target.find('?');
  std::string_view path = target.substr(0, mark);
  // "/cb?" has an empty query and "/cb" has none; the flag keeps the two apart for deliver.
  const bool has_query = mark != std::string_view::npos;
  std::string_view query = has_query ? target.substr(mark + 1) : std::string_view{};
  std::string callback_path = callback.pathname();
  if (callback_path.empty()) callback_path = "/";
  // The path is compared undecoded and with case, so "/cb/" and "/CB" both fail against "/cb". An
  // empty path counts as "/".
  if ((path.empty() ? std::string_view("/") : path) != callback_path) co_return return_page(400, kMismatch);

  const auto* host = header(request, "host");
  if (!host || !plain_header_value(*host) || *host != authority) co_return return_page(400, kMismatch);
  if (request.target.size() > kTargetLimit) co_return return_page(400, kMismatch);
  // A body cut short could lack its state or hold half of it, so it is refused before it is
  // parsed.
  if (!request.body_complete) co_return return_page(400, "Invalid sign-in return.");

  if (request.method == "POST") {
    const auto* type = header(request, "content-type");
    if (!type || !plain_header_value(*type) ||
        std::string_view(*type).substr(0, type->find(';')) != "application/x-www-form-urlencoded")
      co_return return_page(400, "Invalid sign-in return format.");
  }

  const Pairs query_pairs = form_pairs(query);
  // Body pairs are added for a GET too. The list must be complete before count_named runs, since
  // growing it could leave `state` dangling.
  Pairs all = query_pairs;
  for (auto& pair : form_pairs(request.body)) all.push_back(std::move(pair));
  const std::string* state = nullptr;
  // State must occur once over query and body together; the same right value in both counts as 2
  // and is refused.
  if (count_named(all, "state", &state) != 1 || *state != route->state) co_return return_page(400, kMismatch);
  // The callback's own parameters are looked for in the query alone, so one sent in the body does
  // not count.
  for (const auto& [name, value] : form_pairs(callback.query.value_or(""))) {
    const std::string* given = nullptr;
    if (count_named(query_pairs, name, &given) != 1 || *given != value) co_return return_page(400, kMismatch);
  }

  std::optional<async::oneshot::Sender<SignInOutcome>> sender;
  {
    auto held = co_await route->slot_mutex.lock();
    // Emptying the slot under the lock lets one of several matching returns win. The exchange is
    // needed because an optional that is merely moved from still holds a value. The lock ends with
    // this block, so a second return gets its 409 without waiting for the app.
    sender = std::exchange(route->slot, std::nullopt);
  }
  if (!sender) co_return return_page(409, "This sign-in return has already been received.");

  auto outcome = co_await deliver(request, *route, query, has_query, authority);
  // Read before the send, which moves the outcome away.
  const bool delivered = outcome.has_value();
  (void)sender->send(std::move(outcome));  // a waiter that has gone leaves nobody to tell
  co_return delivered ? return_page(200, kDelivered) : return_page(502, kUndelivered);
}

Task<base::Result<std::shared_ptr<SignInReturn>>> start_browser_sign_in(std::string link,
                                                                      std::optional<std::string> machine) {
  // With a machine the return is relayed through handle_sign_in_return. Without one the link is
  // only read, and the handle keeps its default state, on which the wait ends at once.
  if (machine) co_return co_await start_sign_in_return(std::move(link), std::move(*machine), handle_sign_in_return);
  auto read = read_sign_in_link(link);
  if (!read) co_return std::unexpected(read.error());
  auto handle = std::make_shared<SignInReturn>();
  handle->sign_in_url = read->sign_in_url;
  co_return handle;
}

// Finishing counts as an interrupt in the wait below, so this may return only once SIGINT has
// arrived.
Task<void> console_interrupt() {
  boost::asio::signal_set signals(co_await boost::asio::this_coro::executor, SIGINT);
  boost::system::error_code ec;
  co_await signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // An error here is the wait's own cancellation; Ctrl-C cannot have come, so wait no further.
  if (ec) co_await async::sleep_until(async::Clock::time_point::max());
}

Task<SignInOutcome> wait_for_sign_in_return(std::shared_ptr<SignInReturn> handle, WaitInterrupt interrupted) {
  // Starts as the marker, so one swap both takes the state out and leaves "taken" behind for a
  // later caller.
  std::variant<NotListening, Listening, WaitTaken> taken{WaitTaken{}};
  {
    auto held = co_await handle->serving_mutex.lock();
    std::swap(taken, handle->serving);
  }
  if (std::holds_alternative<NotListening>(taken)) co_return SignInOutcome{};
  if (std::holds_alternative<WaitTaken>(taken))
    co_return base::fail(base::ErrorKind::busy, "This sign-in is already being waited on or has ended");
  auto& listening = std::get<Listening>(taken);

  SignInOutcome result;
  // The first to finish wins and the other is cancelled: index 0 is the channel, 1 the interrupt.
  // `interrupted` is not called before this point.
  auto first = co_await (listening.outcome.recv() || interrupted());
  if (first.index() == 1) {
    result = base::fail(base::ErrorKind::cancelled, "Sign-in cancelled");
  } else {
    auto got = std::get<0>(std::move(first));
    if (!got) result = base::fail(base::ErrorKind::other, "The sign-in return connection closed");
    else result = std::move(*got);
  }

  // Every set shares this signal, so they wind down together before being joined in turn. The
  // handler sends the outcome before it returns its page, so the grace second lets that page still
  // reach the browser.
  listening.shutdown.send(1);
  for (auto& set : listening.serving) {
    if (co_await async::with_timeout(1s, set->join())) continue;
    co_await set->shutdown();  // still serving after its second: stopped
  }
  co_return result;
}

}  // namespace olva::core::acp
