#pragma once
// The HTTP exchange under the service client, on libcurl. Curl stays inside http_client.cpp.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client_error.h"

namespace olva::client {

using Clock = std::chrono::steady_clock;

/// The largest answer body a request reads; a longer one is refused rather than buffered.
inline constexpr std::size_t kMaxAnswerBytes = 64u << 20;

/// A request ready to send.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  /// The authorization header's value; never sent to another origin on a redirect.
  std::optional<std::string> authorization;
  /// A JSON body, sent with the content type "application/json".
  std::optional<std::string> json_body;
  /// Further headers, sent as they are.
  std::vector<std::pair<std::string, std::string>> headers;
};

/// An answer read whole.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::string final_url;
  /// The body decoded as text by its content type's character set (UTF-8 by default), lossily.
  std::string text;
};

/// Why an exchange gave no answer.
enum class ExchangeFailureKind {
  Send,      ///< no answer head: could not connect or send
  Body,      ///< the head came but the body broke off
  Deadline,  ///< the caller's time limit passed first
  TooLarge,  ///< the body passed kMaxAnswerBytes
  Abandoned, ///< the caller stopped waiting (CancelScope)
};

struct ExchangeFailure {
  ExchangeFailureKind kind = ExchangeFailureKind::Send;
  HttpFailure http;
  std::uint16_t status = 0;  ///< the answer's status when the head came
};

/// The abandonment flag of the requests made on this thread: while a scope is alive, a running
/// exchange stops soon after the flag is set (its connection is closed, not pooled).
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<const std::atomic<bool>> flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  /// Whether the current thread's requests were abandoned.
  static bool requested();
  /// The current thread's flag, or nullptr.
  static const std::atomic<bool>* current();

 private:
  const std::atomic<bool>* previous_;
  std::shared_ptr<const std::atomic<bool>> flag_;
};

/// Options of one exchange.
struct ExchangeOptions {
  std::optional<Clock::time_point> deadline;
  /// A 2xx answer counts once its head arrives; its body is not read.
  bool skip_success_body = false;
};

/// The body of an open answer, read as it comes.
class AnswerStream {
 public:
  enum class Read {
    Data,    ///< bytes were appended
    End,     ///< the body ended
    Failed,  ///< reading broke off
    Quiet,   ///< nothing came within the idle limit
  };
  ~AnswerStream();
  AnswerStream(const AnswerStream&) = delete;
  AnswerStream& operator=(const AnswerStream&) = delete;

  /// Appends the next bytes to `out`, waiting at most `idle` for them.
  Read read(std::string& out, std::chrono::milliseconds idle);

  struct Impl;

 private:
  friend class HttpClient;
  explicit AnswerStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// An answer whose head arrived: a 2xx with its body open, or another status with its text read.
struct StreamOpened {
  std::uint16_t status = 0;
  std::string final_url;
  std::unique_ptr<AnswerStream> stream;  ///< set for a 2xx
  std::optional<std::string> content_type;  ///< the answer's content type, when it names one
  std::string error_text;                ///< the body of any other status
};

/// A libcurl client: settings plus one connection pool shared by its requests.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends the request, follows redirects (dropping the authorization on another origin and refusing
  /// plain http to anything but loopback) and reads the whole answer.
  std::expected<HttpAnswer, ExchangeFailure> exchange(const HttpRequest& request, ExchangeOptions options);

  /// Sends a request whose 2xx body is read later, as it comes; `deadline` bounds the wait for the head
  /// (and the reading of an error body). Redirects are not followed for streams.
  std::expected<StreamOpened, ExchangeFailure> open_stream(const HttpRequest& request, Clock::time_point deadline);

  std::chrono::milliseconds pool_connect_limit() const;

  struct Pool;
  Pool& pool() { return *pool_; }

 private:
  std::unique_ptr<Pool> pool_;
};

/// A new HTTP client: connect limit 10 seconds, the library's defaults otherwise.
std::shared_ptr<HttpClient> build_client();

/// Refuses what the client never sends: an address that does not parse, a scheme other than https
/// (http only to a loopback host), a header value with a line break. Gives the Http error.
std::optional<ClientError> check_request(const HttpRequest& request);

/// The connection time limit of every client.
inline constexpr std::chrono::seconds kConnectLimit{10};

namespace testing {
/// Makes every client built from now on trust the certificates in `pem_file` instead of the system
/// store (verification stays on). Empty restores the system store.
void set_trust_anchors(std::string pem_file);
/// Shortens the connect limit for tests of the connect time-out.
void set_connect_limit(std::chrono::milliseconds limit);
}  // namespace testing

/// Internal: applies the client's TLS and connection settings to a curl easy handle.
void apply_client_settings(void* curl_easy, HttpClient& client);

}  // namespace olva::client
