/*
 * Sends HTTP requests for an ApiClient and turns the failures of the exchange into ClientErrors.
 * Calls that want the whole text go through send_within into execute; calls that want the body
 * unread go through open_streamed, which hands back a stream. Both of these paths check the
 * request before reading the clock, then record the outcome in the reachability register for
 * client.base unless the caller has cancelled. The health checks call execute directly, so
 * check_service_health leaves no record and probe_service_health makes its own.
 */
#include "client/request.h"


#include "base/log/log.h"
#include "client/http_client.h"
#include "client/reachability.h"

namespace olva::client {
namespace {

// Only a failure while connecting is put down to the server's address; once past that phase the
// failure keeps its general HTTP form.
ClientError classify_send_error(const ApiClient& client, const HttpFailure& f) {
  if (f.phase == HttpPhase::Connecting) return ClientError::cannot_connect(server_label(client.base), connect_failure_reason(f));
  return ClientError::http_failure(f);
}

ClientError body_interrupted_error(const ApiClient& client, const HttpFailure& f) {
  // The transport's own text goes to the log alone, since the returned error carries just the base
  // address.
  OLVA_WARN("olva::client::api", "control plane response body interrupted", {"error", f.text});
  return ClientError::body_cut_off(client.base);
}

// The exchange itself, mapping every failure (`execute_request` without the decoding step).
ClientResult<AnswerText> execute(const ApiClient& client, const HttpRequest& request, ExchangeOptions options,
                                 std::chrono::milliseconds limit, std::string_view error_address) {
  auto http = acquire_client(client);
  auto answer = http->exchange(request, options);
  if (!answer) {
    const ExchangeFailure& f = answer.error();
    switch (f.kind) {
      case ExchangeFailureKind::Deadline:
        // `limit` only words the message; the deadline that ended the exchange is the one in
        // `options`. The cast drops fractions, so 1500 ms is reported as 1 second.
        return fail(ClientError::timed_out(
            request.url, request.method,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
      case ExchangeFailureKind::Body:
        return fail(body_interrupted_error(client, f.http));
      case ExchangeFailureKind::TooLarge:
        return fail(ClientError::unreadable(request.url, "the answer is longer than the " +
                                                             std::to_string(kMaxAnswerBytes) +
                                                             " bytes this client reads"));
      case ExchangeFailureKind::Send:
        return fail(classify_send_error(client, f.http));
      case ExchangeFailureKind::Abandoned:
        return fail(ClientError::http_failure(f.http));
    }
  }
  // A 3xx that gets this far is an error as well, while a 204 passes with its empty text. Without
  // an `error_address` the error names the address reached after redirects.
  if (answer->status < 200 || answer->status > 299)
    return fail(api_error_from_response(answer->status, answer->text,
                                        error_address.empty() ? std::string_view(answer->final_url) : error_address));
  return AnswerText{std::move(answer->text), std::move(answer->final_url)};
}

}  // namespace

// The comparison is exact: "HEAD", or "get" in lower case, gets the 300 seconds.
std::chrono::seconds request_limit(std::string_view method) {
  return method == "GET" ? std::chrono::seconds(30) : std::chrono::seconds(300);
}

static ClientResult<AnswerText> send_within(const ApiClient& client, HttpRequest request,
                                            std::chrono::milliseconds limit) {
  if (auto refused = check_request(request)) return fail(*refused);  // nothing sent, nothing recorded
  // One reading of the clock serves both the deadline and the record, so the two agree on when the
  // request began.
  auto started = Clock::now();
  ExchangeOptions options;
  options.deadline = started + limit;
  auto result = execute(client, request, options, limit, {});
  if (CancelScope::requested()) return result;  // the caller stopped waiting: nothing is recorded
  // A null error stands for success. Otherwise the pointer refers into `result`, which must stay
  // in place until this call is done.
  record_request_outcome(*server_reachability(client.base), started, result ? nullptr : &result.error(),
                         in_probe_scope());
  return result;
}

ClientResult<AnswerText> api_exchange_within(const ApiClient& client, std::string_view method, std::string_view path,
                                             std::optional<std::string> json_body, std::chrono::milliseconds limit) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = client.base + std::string(path);
  if (client.token) request.authorization = "Bearer " + *client.token;
  request.json_body = std::move(json_body);
  return send_within(client, std::move(request), limit);
}

ClientResult<AnswerText> api_send(const ApiClient& client, HttpRequest request) {
  // An authorization the caller has already set wins over the client's token.
  if (client.token && !request.authorization) request.authorization = "Bearer " + *client.token;
  // Read before the move below: arguments are evaluated in no fixed order, so asking for the limit
  // inside the call could see an emptied method.
  auto limit = request_limit(request.method);
  return send_within(client, std::move(request), limit);
}

ClientResult<AnswerText> api_exchange(const ApiClient& client, std::string_view method, std::string_view path,
                                      std::optional<std::string> json_body) {
  return api_exchange_within(client, method, path, std::move(json_body), request_limit(method));
}

static ClientResult<OpenedAnswer> open_streamed(const ApiClient& client, const HttpRequest& request,
                                                std::chrono::milliseconds limit) {
  if (auto refused = check_request(request)) return fail(*refused);
  auto started = Clock::now();
  auto http = acquire_client(client);
  auto opened = http->open_stream(request, started + limit);
  // Filled by the branches below rather than returned from them, so that they meet at the single
  // recording step; an abandoned exchange is the exception.
  ClientResult<OpenedAnswer> result;
  if (!opened) {
    const ExchangeFailure& f = opened.error();
    switch (f.kind) {
      case ExchangeFailureKind::Deadline:
        result = fail(ClientError::timed_out(
            request.url, request.method,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
        break;
      // A 2xx body is not read at this stage, so these two concern the body of an error answer.
      // Both become the cut-off error here, whereas execute reports a too long answer as
      // unreadable.
      case ExchangeFailureKind::Body:
      case ExchangeFailureKind::TooLarge:
        result = fail(body_interrupted_error(client, f.http));
        break;
      case ExchangeFailureKind::Send:
        result = fail(classify_send_error(client, f.http));
        break;
      case ExchangeFailureKind::Abandoned:
        return fail(ClientError::http_failure(f.http));  // abandoned: nothing recorded
    }
  } else if (!opened->stream) {
    // No stream means the status was not a success, and the body has already been read into
    // `error_text`.
    result = fail(api_error_from_response(opened->status, opened->error_text, opened->final_url));
  } else {
    result = OpenedAnswer{std::move(opened->stream), std::move(opened->content_type)};
  }
  if (CancelScope::requested()) return result;
  record_request_outcome(*server_reachability(client.base), started, result ? nullptr : &result.error(),
                         in_probe_scope());
  return result;
}

ClientResult<std::unique_ptr<AnswerStream>> api_open_stream(const ApiClient& client, std::string_view path) {
  HttpRequest request;
  // No method is set, so the GET promised in the header depends on HttpRequest's default.
  request.url = client.base + std::string(path);
  if (client.token) request.authorization = "Bearer " + *client.token;
  auto opened = open_streamed(client, request, std::chrono::milliseconds(30'000));
  if (!opened) return fail(std::move(opened.error()));
  // The content type is dropped here; a caller that needs it uses api_send_streamed.
  return std::move(opened->stream);
}

ClientResult<OpenedAnswer> api_send_streamed(const ApiClient& client, HttpRequest request,
                                             std::chrono::milliseconds limit) {
  if (client.token && !request.authorization) request.authorization = "Bearer " + *client.token;
  return open_streamed(client, request, limit);
}

// `deadline` is what ends the wait, and `limit` only supplies the seconds for the time-out
// message, so a caller must keep the two in step.
static ClientResult<void> health_check(const ApiClient& client, std::optional<Clock::time_point> deadline,
                                       std::chrono::milliseconds limit) {
  HttpRequest request;
  request.url = client.base + "/health";
  if (auto refused = check_request(request)) return fail(*refused);
  ExchangeOptions options;
  options.deadline = deadline;
  options.skip_success_body = true;
  // Passing the address makes an error name the `/health` that was asked for, even after a
  // redirect.
  OLVA_TRY(execute(client, request, options, limit, request.url));
  return {};
}

ClientResult<void> check_service_health(const ApiClient& client) {
  // With no deadline set, the zero is a filler for a message that is not expected to be needed.
  return health_check(client, std::nullopt, std::chrono::milliseconds(0));
}

ClientResult<void> probe_service_health(const ApiClient& client) {
  auto started = Clock::now();
  constexpr std::chrono::milliseconds limit(5000);
  // Both arguments come from the same 5000 ms, so a time-out is reported as 5 seconds.
  auto result = health_check(client, started + limit, limit);
  if (CancelScope::requested()) return result;
  record_request_outcome(*server_reachability(client.base), started, result ? nullptr : &result.error(),
                         in_probe_scope());
  return result;
}

}  // namespace olva::client
