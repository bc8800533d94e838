/*
 * Runs a small HTTP server on the loopback address that lists the offered models and relays model
 * requests to the managed service. `ManagedAiServer::start` binds a port and spawns `accept_loop`,
 * which gives each connection its own `serve` task; a connection carries one request and is then
 * closed. `serve` checks the request against the start's local key, and `forward` sends the body
 * on under the account's own token and streams the answer back in chunks. The tasks share one
 * read-only context and belong to one task set, which the destructor shuts down before the
 * acceptor goes away.
 */
#include "core/agents/managed_ai_routes.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <chrono>
#include <sstream>

#include "base/async/timer.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/text.h"
#include "client/http_client.h"
#include "client/path.h"
#include "client/request.h"

namespace olva::core::agents {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
namespace async = base::async;
namespace json = base::json;

namespace {

// 8 × 2^20 = 8,388,608 bytes; a longer body is answered with 413.
constexpr std::size_t kMaxBody = 8u << 20;
// Used twice in `forward`: as the limit handed to the request itself and as the deadline for the
// whole streamed answer.
constexpr auto kServiceLimit = std::chrono::seconds(660);
constexpr auto kRequestReadLimit = std::chrono::seconds(60);
constexpr std::string_view kMissing = "Olva AI local credential is missing";

// Folds only A to Z, independent of the locale, which suits header names and media types.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Exactly one framing header is written: the length when it is known, else chunked encoding for a
// body whose size is not known yet. The blank line at the end closes the header block, so the
// caller can append the body directly.
std::string head(unsigned status, std::string_view reason, std::optional<std::string_view> content_type,
                 std::optional<std::size_t> length) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  if (content_type) out += "content-type: " + std::string(*content_type) + "\r\n";
  out += length ? "content-length: " + std::to_string(*length) + "\r\n" : std::string("transfer-encoding: chunked\r\n");
  out += "connection: close\r\n\r\n";
  return out;
}

std::string_view reason_of(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    default: return "Error";
  }
}

// `text` is taken by value because the buffer only points at it, and it must live in this frame
// until the write ends.
async::Task<void> write_text(tcp::socket& socket, std::string text) {
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  // Other write errors are dropped, as a client that has hung up cannot be told anything. An
  // aborted operation is thrown so that a shutdown unwinds the whole task.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

async::Task<void> answer(tcp::socket& socket, unsigned status, std::string_view content_type, std::string body) {
  co_await write_text(socket, head(status, reason_of(status), content_type, body.size()) + body);
}

async::Task<void> answer_error(tcp::socket& socket, unsigned status, std::string_view message) {
  co_await answer(socket, status, "application/json", managed_ai_error_body(message));
}

using Request = http::request<http::string_body>;

// An `Origin` header counts by being present, whatever its value. If `Authorization` is repeated,
// the first one is kept.
LocalRequestHeaders headers_of(const Request& req) {
  LocalRequestHeaders h;
  for (const auto& field : req) {
    if (ascii_iequals(field.name_string(), "origin")) h.has_origin = true;
    if (!h.authorization && ascii_iequals(field.name_string(), "authorization"))
      h.authorization = std::string(field.value());
  }
  return h;
}

// One read can bring both data and a final state, so the data has to be passed on before the state
// is acted upon.
struct StreamRead {
  client::AnswerStream::Read read;
  std::string data;
};

// Waits at most one second per call, so the loop in `forward` gets to check its deadline even
// while the service is silent. Holding the stream by shared pointer keeps it alive for a read
// still running on the worker thread.
StreamRead read_some(std::shared_ptr<client::AnswerStream> stream) {
  StreamRead r;
  r.read = stream->read(r.data, std::chrono::seconds(1));
  return r;
}

client::ClientResult<client::OpenedAnswer> send_to_service(std::shared_ptr<const ManagedAiContext> context,
                                                           client::HttpRequest request) {
  return client::api_send_streamed(context->client, std::move(request), kServiceLimit);
}

// Forwards one request and passes the service's answer on as it arrives.
async::Task<void> forward(tcp::socket& socket, std::shared_ptr<const ManagedAiContext> context, json::Value body,
                          bool compact) {
  // Removed before the body is written out again, so this field does not reach the service. A body
  // that is not an object goes on as it came.
  if (body.is_object()) body.as_object().erase("client_metadata");
  client::HttpRequest request;
  request.method = "POST";
  auto address = managed_service_address(*context, compact);
  if (!address) co_return co_await answer_error(socket, 400, address.error().message);
  request.url = std::move(*address);
  request.json_body = json::write(body);
  request.headers.emplace_back("x-olva-request-id", random_hex_id());
  // The outgoing request is built from scratch: the local caller's headers, including the local
  // key, are not copied, and the service sees the account's token instead.
  if (context->client.token) request.authorization = "Bearer " + *context->client.token;
  // Taken before the request is sent, so the time spent opening the answer counts towards the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + kServiceLimit;
  auto opened = co_await async::blocking(&send_to_service, context, std::move(request));
  if (!opened) co_return co_await answer_error(socket, 400, opened.error().describe());
  std::shared_ptr<client::AnswerStream> stream = std::move(opened->stream);
  // From here on the status is fixed at 200, so problems can no longer be reported as an error
  // answer. The failures that can be named are handled above this line.
  co_await write_text(socket, head(200, "OK", opened->content_type, std::nullopt));
  for (;;) {
    auto got = co_await async::blocking(&read_some, stream);
    // An empty read must not be written: a chunk of size zero is how chunked encoding marks the
    // end of the body.
    if (!got.data.empty()) {
      // The size is in hexadecimal without a prefix, so 26 bytes are sent as "1a", a line break,
      // the data and another line break.
      std::string chunk = (std::ostringstream() << std::hex << got.data.size()).str() + "\r\n" + got.data + "\r\n";
      co_await write_text(socket, std::move(chunk));
    }
    if (got.read == client::AnswerStream::Read::End) co_return co_await write_text(socket, "0\r\n\r\n");
    // A body that breaks off, or outlasts the limit, ends the local answer early: no terminator.
    if (got.read == client::AnswerStream::Read::Failed || std::chrono::steady_clock::now() >= deadline) co_return;
  }
}

// `refusal` is set only when the body is over the limit and otherwise keeps the caller's value.
// This lets `serve` tell that case from a closed connection or malformed request, which all come
// back as the same kind of error.
async::Task<base::Result<Request>> read_request(tcp::socket& socket, unsigned& refusal) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  parser.header_limit(64 * 1024);
  boost::system::error_code ec;
  co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec == http::error::body_limit) refusal = 413;
  if (ec) co_return base::fail(base::ErrorKind::invalid_input, ec.message());
  co_return parser.release();
}

async::Task<void> serve(tcp::socket socket, std::shared_ptr<const ManagedAiContext> context) {
  // Lives in this frame and is filled in through a reference by `read_request`, so it must outlast
  // that call.
  unsigned refusal = 0;
  auto req = co_await async::with_timeout(kRequestReadLimit, read_request(socket, refusal));
  if (!req) {
    // A timeout, a hang-up or a broken request gets no answer; the socket simply closes when the
    // task ends.
    if (refusal == 413) co_await answer_error(socket, 413, "The request body is too large");
    co_return;
  }
  std::string_view target = req->target();
  // The whole target is compared, query included, so "/v1/models?x=1" is answered with 404.
  bool models = target == "/v1/models", responses = target == "/v1/responses",
       compact = target == "/v1/responses/compact";
  if (!models && !responses && !compact) co_return co_await answer_error(socket, 404, "Not found");
  if (models) {
    if (req->method() != http::verb::get && req->method() != http::verb::head)
      co_return co_await answer_error(socket, 405, "Method not allowed");
    if (!check_local_credential(*context, headers_of(*req))) co_return co_await answer_error(socket, 401, kMissing);
    co_return co_await answer(socket, 200, "application/json", model_list_json(context->catalog.models));
  }
  if (req->method() != http::verb::post) co_return co_await answer_error(socket, 405, "Method not allowed");
  // The body is read as JSON before anything else looks at the request.
  std::string_view type = (*req)[http::field::content_type];
  // Parameters are cut off first: "application/json; charset=utf-8" gives "application/json".
  // Without a semicolon `find` returns `npos` and the whole value is kept.
  std::string_view mime = base::trim_ascii_space(type.substr(0, type.find(';')));
  if (!ascii_iequals(mime, "application/json"))
    co_return co_await answer_error(socket, 415, "Expected request with `Content-Type: application/json`");
  auto body = json::parse(req->body());
  if (!body)
    co_return co_await answer_error(socket, 400, "Failed to parse the request body as JSON: " + body.error().message);
  if (!check_local_credential(*context, headers_of(*req))) co_return co_await answer_error(socket, 401, kMissing);
  // `forward` borrows the socket, which this frame owns, so it has to be awaited here and not
  // spawned separately.
  co_await forward(socket, context, std::move(*body), compact);
}

}  // namespace

// Allocated on the heap by `start`, which gives the acceptor a fixed address for `accept_loop` to
// refer to while the server lives.
struct ManagedAiServer::Listener {
  explicit Listener(const async::Executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
};

namespace {

async::Task<void> accept_loop(tcp::acceptor& acceptor, async::TaskSet& tasks,
                              std::shared_ptr<const ManagedAiContext> context) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    // One failed accept does not stop the server; only an aborted one ends the loop, through the
    // exception above.
    if (ec) continue;
    tasks.spawn(serve(std::move(socket), context));
  }
}

}  // namespace

// The header must equal "Bearer " plus the local key exactly, with the same letter case and no
// extra spaces. A request with an `Origin` header is refused even with the right key, since that
// header is what browsers add to requests made by web pages.
bool check_local_credential(const ManagedAiContext& context, const LocalRequestHeaders& headers) {
  if (headers.has_origin || !headers.authorization) return false;
  const std::string& given = *headers.authorization;
  for (unsigned char c : given)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  const std::string wanted = "Bearer " + context.local_key;
  // The loop below indexes both strings by the length of `wanted`, so unequal lengths have to be
  // turned away first. A generated key makes that length 7 + 64 = 71.
  if (given.size() != wanted.size()) return false;
  // Every byte is looked at whatever the first difference, so the time taken says nothing of the key.
  unsigned char diff = 0;
  // XOR gives zero for equal bytes, and OR keeps any difference found, so `diff` ends at zero only
  // if every position matched.
  for (std::size_t i = 0; i < wanted.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ wanted[i]);
  return diff == 0;
}

// A model "m" from provider "p" gives one entry with id "m", object "model" and owned_by "p"
// inside a "list" object. With no models, `data` is an empty array, not absent.
std::string model_list_json(const std::vector<Model>& models) {
  json::Array data;
  for (const auto& m : models) {
    json::Object entry;
    entry.insert("id", m.id);
    entry.insert("object", "model");
    entry.insert("owned_by", m.provider);
    data.push_back(std::move(entry));
  }
  json::Object list;
  list.insert("object", "list");
  list.insert("data", std::move(data));
  return json::write(json::Value(std::move(list)));
}

// Going through the JSON writer escapes quotes and line breaks in the message, so service errors
// can be passed in as they are.
std::string managed_ai_error_body(std::string_view message) {
  json::Object error;
  error.insert("message", std::string(message));
  error.insert("type", "olva_ai_error");
  json::Object body;
  body.insert("error", std::move(error));
  return json::write(json::Value(std::move(body)));
}

// The organization goes through `path_segment` before it is joined in. For organization "o", a
// compact request goes to the client's base followed by "/v1/orgs/o/ai/responses/compact".
base::Result<std::string> managed_service_address(const ManagedAiContext& context, bool compact) {
  auto org = client::path_segment(context.organization);
  if (!org) return base::fail(client::to_base_error(org.error()));
  return context.client.base + "/v1/orgs/" + *org + "/ai/" + (compact ? "responses/compact" : "responses");
}

base::Result<std::unique_ptr<ManagedAiServer>> ManagedAiServer::start(std::shared_ptr<const ManagedAiContext> context,
                                                                      async::Executor executor) {
  std::unique_ptr<ManagedAiServer> server(new ManagedAiServer());
  server->listener_ = std::make_unique<Listener>(executor);
  auto& acceptor = server->listener_->acceptor;
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which is why `port_` is read back from the acceptor
  // after binding. The loopback address keeps the server reachable from this computer only.
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` still holds the first error when it
  // is reported.
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::ErrorKind::io, "Could not start the Olva AI local connection: " + ec.message());
  server->port_ = acceptor.local_endpoint().port();
  server->tasks_ = std::make_unique<async::TaskSet>(executor);
  // The accept loop is a member of the same set it adds connections to, so a single shutdown ends
  // the loop and the open connections together.
  server->tasks_->spawn(accept_loop(acceptor, *server->tasks_, std::move(context)));
  return server;
}

ManagedAiServer::~ManagedAiServer() {
  // The set is missing if `start` failed before creating it. Otherwise the tasks must be stopped
  // in this body, before the members are destroyed, because `accept_loop` holds references to the
  // acceptor and to the set itself.
  if (tasks_) tasks_->shutdown_blocking();
}

}  // namespace olva::core::agents
