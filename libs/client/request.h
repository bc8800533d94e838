#pragma once
// One request to the service: address, bearer token, time limit by method, the answer read whole,
// every failure as a ClientError, and the outcome recorded in the reachability register.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/api_client.h"
#include "client/client_error.h"

namespace olva::client {

/// The time limit of a request by its method: 30 seconds for GET, 300 for every other.
std::chrono::seconds request_limit(std::string_view method);

/// A 2xx answer's text and the address it finally came from.
struct AnswerText {
  std::string text;
  std::string final_url;
};

/// Sends `method` to `client.base + path` (a JSON body when given), under the method's limit, and
/// answers the text of a 2xx answer or the ClientError; records the outcome. The path is used as it
/// stands: build it with `ApiPath` so that ids are escaped.
ClientResult<AnswerText> api_exchange(const ApiClient& client, std::string_view method, std::string_view path,
                                      std::optional<std::string> json_body = std::nullopt);

/// As api_exchange with a limit of the caller's choosing (the records' own requests use the method's).
ClientResult<AnswerText> api_exchange_within(const ApiClient& client, std::string_view method,
                                             std::string_view path, std::optional<std::string> json_body,
                                             std::chrono::milliseconds limit);

class AnswerStream;
struct HttpRequest;

/// Sends a request the caller prepared on its own (method, full address with any query, optional
/// JSON body), with the client's token, under the method's limit; recorded like every request.
ClientResult<AnswerText> api_send(const ApiClient& client, HttpRequest request);

/// Sends a GET whose 2xx answer is handed back with its body unread; any other status, and every
/// failure, is the ClientError as for api_exchange. The 30-second limit covers only the wait for the
/// answer's head (and the reading of an error body); the outcome is recorded.
ClientResult<std::unique_ptr<AnswerStream>> api_open_stream(const ApiClient& client, std::string_view path);

/// A 2xx answer whose body is still to be read, and its content type.
struct OpenedAnswer {
  std::unique_ptr<AnswerStream> stream;
  std::optional<std::string> content_type;
};

/// Sends a prepared request (the client's token added) whose 2xx answer is handed back with its body
/// unread, as api_open_stream does; `limit` covers the wait for the answer's head.
ClientResult<OpenedAnswer> api_send_streamed(const ApiClient& client, HttpRequest request,
                                             std::chrono::milliseconds limit);

/// One GET of `<base>/health` without authorization and without limit of its own.
ClientResult<void> check_service_health(const ApiClient& client);

/// The health check under a 5-second limit, recorded in the register like every request: a failure
/// counts as noticed unless the caller runs it inside `as_probe` (the conversation host's wait for
/// the service does; `olva doctor` and the desktop's connectivity check do not).
ClientResult<void> probe_service_health(const ApiClient& client);

}  // namespace olva::client
