#pragma once
// The handle on the account and organization service: base address, optional bearer token and a
// shared HTTP client whose connections are reused by every request through it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace olva::client {

class HttpClient;  // the libcurl-backed client and its connection pool (http_client.h)

/// The process-wide counter whose change marks every pooled connection as stale.
std::atomic<std::uint64_t>& client_generation();

/// One HTTP client shared by every holder of a `new_api_client` result, rebuilt when the generation moves.
class SharedHttpClient {
 public:
  explicit SharedHttpClient(std::shared_ptr<HttpClient> client, std::uint64_t generation);

  /// The HTTP client to send with now (`acquire_client`).
  std::shared_ptr<HttpClient> acquire();

 private:
  std::mutex mutex_;
  std::shared_ptr<HttpClient> current_;
  std::uint64_t generation_;
};

/// The service client: where it points, the session's token, and its HTTP client.
struct ApiClient {
  /// The base address without trailing '/'.
  std::string base;
  /// Sent as "Bearer <token>" with every request when present.
  std::optional<std::string> token;
  std::shared_ptr<SharedHttpClient> pool;
};

/// A client for `base`, without token, with a freshly built HTTP client.
ApiClient new_api_client(std::string_view base);

/// The base address to use when nothing names one: `OLVA_SERVER` trimmed, else the built-in address.
std::string default_service_base_url();

/// The built-in base address of the service (a build setting).
std::string_view builtin_service_base_url();

/// The HTTP client to send with, rebuilt first when `client_generation` changed.
std::shared_ptr<HttpClient> acquire_client(const ApiClient& client);

}  // namespace olva::client
