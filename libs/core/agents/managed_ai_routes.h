#pragma once
// The loopback HTTP server through which the managed agent's protocol adapter reaches its models:
// `GET /v1/models` answered here from the catalogue, `POST /v1/responses` and
// `POST /v1/responses/compact` forwarded to the service under the paying organization with the
// device's own sign-in, which never reaches the adapter. Only requests that carry the run's local
// key, and no browser origin, are served.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/runtime.h"
#include "base/async/task_set.h"
#include "base/result.h"
#include "core/agents/managed_ai.h"

namespace olva::core::agents {

/// The request headers the credential check reads.
struct LocalRequestHeaders {
  bool has_origin = false;
  std::optional<std::string> authorization;  // the first one
};

/// Whether the request may use the routes: no `origin` header, and an `authorization` of exactly
/// "Bearer " + the local key (compared in constant time).
bool check_local_credential(const ManagedAiContext& context, const LocalRequestHeaders& headers);

/// The `GET /v1/models` answer: {"object":"list","data":[{"id","object":"model","owned_by"}...]}.
std::string model_list_json(const std::vector<Model>& models);

/// The body of a local error answer: {"error":{"message":...,"type":"olva_ai_error"}}.
std::string managed_ai_error_body(std::string_view message);

/// Where a forwarded request goes: the service base, "/v1/orgs/<organization>/ai/" and
/// "responses" or "responses/compact".
/// The organization id is escaped as one path segment.
base::Result<std::string> managed_service_address(const ManagedAiContext& context, bool compact);

/// The server of one run; it stops, abandoning requests in progress, when it is dropped.
class ManagedAiServer {
 public:
  /// Listens on 127.0.0.1 at a port the system picks.
  static base::Result<std::unique_ptr<ManagedAiServer>> start(std::shared_ptr<const ManagedAiContext> context,
                                                              base::async::Executor executor);
  ~ManagedAiServer();
  std::uint16_t port() const { return port_; }

  struct Listener;

 private:
  ManagedAiServer() = default;
  std::uint16_t port_ = 0;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<base::async::TaskSet> tasks_;  // last: its tasks end before the listener goes
};

}  // namespace olva::core::agents
