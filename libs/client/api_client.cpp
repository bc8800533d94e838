/*
 * Makes service client handles and lends out the HTTP client behind them. Copies of a handle point
 * at one pool, so when the process-wide generation counter moves, the next acquire replaces the
 * client for all of them. The base address comes from the environment or a build setting.
 */
#include "client/api_client.h"

#include "base/paths.h"
#include "base/text.h"
#include "client/http_client.h"

#ifndef OLVA_SERVICE_BASE_URL
#define OLVA_SERVICE_BASE_URL "https://api.olva.dev"
#endif

namespace olva::client {

std::atomic<std::uint64_t>& client_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

SharedHttpClient::SharedHttpClient(std::shared_ptr<HttpClient> client, std::uint64_t generation)
    : current_(std::move(client)), generation_(generation) {}

std::shared_ptr<HttpClient> SharedHttpClient::acquire() {
  std::uint64_t now = client_generation().load();
  std::lock_guard lock(mutex_);
  if (now != generation_) {
    // Requests that still hold the old client finish on it; it goes with its last holder.
    current_ = build_client();
    generation_ = now;
  }
  return current_;
}

ApiClient new_api_client(std::string_view base) {
  ApiClient c;
  // Read before the build: if the counter moves while the client is being made, the older number
  // is stored and the next acquire rebuilds.
  std::uint64_t generation = client_generation().load();
  c.pool = std::make_shared<SharedHttpClient>(build_client(), generation);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  c.base = std::string(base);
  return c;
}

std::string_view builtin_service_base_url() { return OLVA_SERVICE_BASE_URL; }

std::string default_service_base_url() {
  // A blank or ill-formed UTF-8 value counts as unset.
  if (auto v = base::env_var("OLVA_SERVER"); v && base::is_valid_utf8(*v)) {
    std::string_view trimmed = base::trim_unicode_space(*v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(builtin_service_base_url());
}

std::shared_ptr<HttpClient> acquire_client(const ApiClient& client) { return client.pool->acquire(); }

}  // namespace olva::client
