#pragma once
// The browser's sign-in return for an app on another machine: listeners on this device at the
// app's loopback callback port, a tunnel to the real callback on the machine, and serving tasks
// that hand every request to the return handler until the sign-in is settled, given up, or 300
// seconds have passed.
//
// The return handler (`handle_sign_in_return`) checks each request, delivers the one matching
// return through `client` and settles the outcome; `wait_for_sign_in_return` waits for it once
// and then ends the listeners.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/mutex.h"
#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/async/watch.h"
#include "base/result.h"
#include "base/url.h"

namespace olva::core::acp {

/// How long a sign-in return is listened for.
inline constexpr std::chrono::seconds kSignInReturnLimit{300};

/// One request a listener received. `body_complete` is false when the body passed 16384 bytes
/// or broke off (the body is then empty).
struct ReturnRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_complete = true;
};

/// One answer page.
struct ReturnPage {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// A plain-text page that no cache keeps, no referrer leaves and nothing may frame.
ReturnPage return_page(unsigned status, std::string text);

/// An app's answer to a delivered return.
struct DeliveryAnswer {
  unsigned status = 0;
};

/// The HTTP client that delivers a return to the app's callback through the tunnel: a direct
/// connection (no proxy of any kind), redirects never followed, 15 seconds per request in all.
class DeliveryClient {
 public:
  std::chrono::seconds limit{15};
  /// Sends one request to an http URL; fails when it cannot be sent or answered in time.
  base::async::Task<base::Result<DeliveryAnswer>> send(std::string method, std::string url,
                                                      std::vector<std::pair<std::string, std::string>> headers,
                                                      std::string body) const;
};

/// The outcome of a sign-in: delivered, or the sentence saying why not.
using SignInOutcome = base::Result<void>;

/// What every request of the return handler sees; shared by all serving tasks.
struct ReturnRoute {
  base::Url callback;
  std::string state;
  /// The callback as reached through the tunnel (127.0.0.1 and the tunnel's port).
  std::string app_callback;
  DeliveryClient client;
  /// Whoever takes the sender settles the sign-in; the first to take it wins.
  base::async::AsyncMutex slot_mutex;
  std::optional<base::async::oneshot::Sender<SignInOutcome>> slot;
};

/// The return handler: answers every request (any method, any path) of a sign-in's listeners.
using ReturnHandler = std::function<base::async::Task<ReturnPage>(ReturnRequest, std::shared_ptr<ReturnRoute>)>;

/// Listeners were started: their serving tasks (one set per listener, in listener order), the
/// shutdown signal that ends them gracefully, and the outcome to wait for.
struct Listening {
  std::vector<std::unique_ptr<base::async::TaskSet>> serving;
  base::async::watch::Sender<int> shutdown;
  base::async::oneshot::Receiver<SignInOutcome> outcome;
};

/// Nothing listens: the app receives the browser itself, or the page returns elsewhere.
struct NotListening {};

/// A wait took the listeners; the handle cannot be waited on again.
struct WaitTaken {};

/// The handle of a started sign-in return, shared by its starter and its wait.
struct SignInReturn {
  std::string sign_in_url;
  bool listening = false;
  /// The wait takes `Listening` out, once.
  base::async::AsyncMutex serving_mutex;
  std::variant<NotListening, Listening, WaitTaken> serving;
};

/// The return handler: the one matching browser return (method, path, host, state and the
/// callback's own parameters) takes the sign-in's slot, is delivered to the app through the
/// tunnel, and settles the outcome; every other request is answered without touching the slot.
base::async::Task<ReturnPage> handle_sign_in_return(ReturnRequest request, std::shared_ptr<ReturnRoute> route);

/// Starts a browser sign-in. Without `machine` the app on this device receives the browser itself,
/// so only the link is read; with one, the return is listened for and relayed there.
base::async::Task<base::Result<std::shared_ptr<SignInReturn>>> start_browser_sign_in(std::string link,
                                                                                   std::optional<std::string> machine);

/// Something that ends a wait early when it completes (Ctrl-C in the console).
using WaitInterrupt = std::function<base::async::Task<void>()>;

/// Completes when the console's Ctrl-C is pressed.
base::async::Task<void> console_interrupt();

/// Waits, once per handle, for the sign-in's outcome or `interrupted` ("Sign-in cancelled"),
/// then shuts the listeners down (each given a second to finish) so the callback port is free.
base::async::Task<SignInOutcome> wait_for_sign_in_return(std::shared_ptr<SignInReturn> handle,
                                                         WaitInterrupt interrupted = console_interrupt);

/// Reads the link and, when it has a loopback callback, binds the callback's port on this
/// device's loopback addresses, opens the tunnel to the callback on `machine` and starts the
/// serving tasks with `handler`.
base::async::Task<base::Result<std::shared_ptr<SignInReturn>>> start_sign_in_return(std::string link, std::string machine,
                                                                                  ReturnHandler handler);

/// A bound listener of a sign-in return.
class ReturnListener;

/// Starts one `serve_sign_in_return` per listener, in listener order, each in its own task set.
std::vector<std::unique_ptr<base::async::TaskSet>> start_return_serving(std::vector<ReturnListener> listeners,
                                                                      ReturnHandler handler,
                                                                      const base::async::watch::Sender<int>& shutdown,
                                                                      std::shared_ptr<ReturnRoute> route,
                                                                      std::chrono::nanoseconds limit = kSignInReturnLimit);

/// Binds a TCP listener on `address` (an IP literal) and `port`, retrying for about half a second
/// while the port is in use.
base::async::Task<base::Result<ReturnListener>> bind_return_listener(std::string address, std::uint16_t port);

/// Serves HTTP on `listener` with `handler` until `shutdown` fires (then the requests under way
/// finish) or `limit` passes (then everything stops at once); then settles the sign-in with the
/// matching sentence if nobody has.
base::async::Task<void> serve_sign_in_return(ReturnListener listener, ReturnHandler handler,
                                             base::async::watch::Receiver<int> shutdown, std::shared_ptr<ReturnRoute> route,
                                             std::chrono::nanoseconds limit = kSignInReturnLimit);

class ReturnListener {
 public:
  ReturnListener(ReturnListener&&) noexcept;
  ReturnListener& operator=(ReturnListener&&) noexcept;
  ~ReturnListener();
  std::uint16_t port() const;

 private:
  friend base::async::Task<base::Result<ReturnListener>> bind_return_listener(std::string, std::uint16_t);
  friend base::async::Task<void> serve_sign_in_return(ReturnListener, ReturnHandler, base::async::watch::Receiver<int>,
                                                      std::shared_ptr<ReturnRoute>, std::chrono::nanoseconds);
  struct Impl;
  explicit ReturnListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace olva::core::acp
