/*
 * Sends HTTP requests through libcurl, either as a whole exchange or as a stream read piece by
 * piece. Both go through prepare, which builds an Easy whose callbacks fill a Transfer with status
 * and body. exchange then runs it blocking and follows redirects itself, while open_stream drives
 * it through a multi handle and passes it on to an AnswerStream. classify_failure sorts a failed
 * transfer by the curl code, the Transfer and the deadline. Transfers of one HttpClient share
 * connections, DNS entries and TLS sessions through its Pool, and a CancelScope on the calling
 * thread can stop a running transfer.
 */
#include "client/http_client.h"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/loopback.h"
#include "base/text.h"
#include "client/curl_loader.h"

namespace olva::client {
namespace {

// Set by CancelScope for the current thread only, so a scope has no effect on transfers that
// another thread runs. Null means there is no flag to watch.
thread_local const std::atomic<bool>* t_cancel = nullptr;

// A non-zero return makes curl stop with CURLE_ABORTED_BY_CALLBACK, which classify_failure turns
// into Abandoned.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return t_cancel && t_cancel->load() ? 1 : 0;
}

// Guards the two settings below. A new HttpClient copies them into its Pool, so a later change
// reaches only clients built after it.
std::mutex g_settings_mutex;
std::string g_trust_anchors;  // empty: the system store
std::chrono::milliseconds g_connect_limit = kConnectLimit;

// curl_global_init has to run before handles are made; call_once also makes concurrent
// constructors wait until it has finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme, host, port;
  bool ok = false;
};

// Leaves ok false when curl cannot parse the address or finds no scheme or host.
// CURLU_DEFAULT_PORT fills in the scheme's port, so an https address without one gives 443, the
// same as an address that spells it out, and exchange sees both as one origin.
UrlParts parse_url(const std::string& url) {
  UrlParts parts;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return parts;
  auto get = [&](CURLUPart part, unsigned flags, std::string& out) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, 0, parts.scheme);
  get(CURLUPART_HOST, 0, parts.host);
  get(CURLUPART_PORT, CURLU_DEFAULT_PORT, parts.port);
  parts.ok = !parts.scheme.empty() && !parts.host.empty();
  return parts;
}

// Case and trailing dots are removed before matching, so Foo.INVALID. counts as foo.invalid. The
// dot in the suffix keeps a name such as notinvalid from matching.
bool is_invalid_name(std::string_view host) {
  std::string h;
  for (char c : host) h.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h == "invalid" || h.ends_with(".invalid");
}

// Refuses control characters other than tab, since a CR or LF in the value would end the header
// line and start another. The loop variable is unsigned because bytes from 0x80 up could otherwise
// be negative and fail the 0x20 test.
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string charset_of(std::string_view content_type) {
  // "text/plain; charset=ISO-8859-1" -> "iso-8859-1"
  std::string lower;
  for (char c : content_type) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  auto at = lower.find("charset=");
  if (at == std::string::npos) return "utf-8";
  std::string cs = lower.substr(at + 8);
  auto end = cs.find_first_of("; \t");
  if (end != std::string::npos) cs.resize(end);
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

// ASCII is a subset of Latin-1, so these names share one conversion. Any other charset, unknown
// names included, goes through valid_utf8.
std::string decode_body(std::string_view bytes, std::string_view content_type) {
  std::string cs = charset_of(content_type);
  if (cs == "iso-8859-1" || cs == "latin1" || cs == "us-ascii" || cs == "ascii")
    return base::latin1_to_utf8(bytes);
  return base::valid_utf8(bytes);
}

// Curl's share locks: one mutex per kind of shared data.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> m;
};
// Curl hands back the Pool's ShareLocks as p, and the kind of data picks the mutex. The access
// mode is ignored, so readers exclude each other too.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
  static_cast<ShareLocks*>(p)->m[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* p) { static_cast<ShareLocks*>(p)->m[data].unlock(); }

// What the callbacks record about one transfer. The flags skipped and too_large tell apart the two
// reasons on_body stops a transfer, which curl reports with the same write error.
struct Transfer {
  std::string body;
  bool head_done = false;
  bool too_large = false;
  bool skip_success_body = false;
  bool skipped = false;
  bool unbounded = false;  // a stream's bytes are taken by its reader as they come
  long status = 0;
};

size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    // An interim answer such as 100 also ends in a blank line, but its status is below 200, so
    // head_done waits for the final answer's head.
    if (t->status >= 200) t->head_done = true;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  // Only 2xx bodies are skipped, so the text of an error answer is still collected.
  if (t->skip_success_body && t->status >= 200 && t->status < 300) {
    t->skipped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Tested before appending, so a bounded buffer does not grow past kMaxAnswerBytes; a body of
  // exactly that size still passes.
  if (!t->unbounded && t->body.size() + len > kMaxAnswerBytes) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, len);
  return len;
}

// Codes from name lookup, the TCP connect or TLS setup, which arise before the request itself is
// sent.
bool is_connect_code(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
      return true;
    default:
      return false;
  }
}

// The first match wins, in the order abandoned, deadline, too large, body, send, so each later
// case may assume the earlier ones do not hold.
ExchangeFailure classify_failure(CURL* h, CURLcode rc, const char* errbuf, const Transfer& t,
                                 std::optional<Clock::time_point> deadline, const std::string& url) {
  ExchangeFailure failure;
  if (rc == CURLE_ABORTED_BY_CALLBACK && CancelScope::requested()) {
    failure.kind = ExchangeFailureKind::Abandoned;
    failure.http.text = "the request was abandoned";
    return failure;
  }
  long os = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os);
  failure.http.curl_code = rc;
  failure.http.os_error = static_cast<int>(os);
  failure.http.text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  failure.http.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  failure.status = static_cast<std::uint16_t>(t.status);
  bool tls = url.starts_with("https:");
  curl_off_t tcp_at = 0, tls_at = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &tcp_at);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &tls_at);
  // For https the TLS handshake must be done too, not just the TCP connect. A timeout before that
  // point with 5 seconds left to the deadline came from the connect limit and ends as Send in the
  // Connecting phase; with 50 ms left it counts as Deadline.
  bool established = tls ? tls_at > 0 : tcp_at > 0;
  // Once connected only the caller's limit can time a transfer out; before, the connect limit can
  // too, so the clock decides (with a margin for the two timers' skew).
  if (rc == CURLE_OPERATION_TIMEDOUT && deadline &&
      (established || Clock::now() + std::chrono::milliseconds(100) >= *deadline)) {
    failure.kind = ExchangeFailureKind::Deadline;
    return failure;
  }
  // Has to come before the head_done test: an oversized body arrives after the head and would
  // otherwise be reported as a Body failure.
  if (t.too_large) {
    failure.kind = ExchangeFailureKind::TooLarge;
    return failure;
  }
  if (t.head_done) {
    failure.kind = ExchangeFailureKind::Body;
    failure.http.phase = HttpPhase::ReadingBody;
    return failure;
  }
  failure.kind = ExchangeFailureKind::Send;
  failure.http.phase = (is_connect_code(rc) || (rc == CURLE_OPERATION_TIMEDOUT && !established))
                           ? HttpPhase::Connecting
                           : HttpPhase::Sending;
  return failure;
}

}  // namespace

// Lives on the heap behind pool_, because curl keeps a pointer to locks for as long as the share
// exists.
struct HttpClient::Pool {
  CURLSH* share = nullptr;
  ShareLocks locks;
  std::string trust_anchors;
  std::chrono::milliseconds connect_limit = kConnectLimit;
};

HttpClient::HttpClient() : pool_(std::make_unique<Pool>()) {
  global_init_once();
  {
    std::lock_guard lock(g_settings_mutex);
    pool_->trust_anchors = g_trust_anchors;
    pool_->connect_limit = g_connect_limit;
  }
  pool_->share = curl_share_init();
  // Without a share the client still works: apply_client_settings leaves CURLOPT_SHARE unset and
  // each transfer uses its own connections.
  if (pool_->share) {
    curl_share_setopt(pool_->share, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(pool_->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(pool_->share, CURLSHOPT_USERDATA, &pool_->locks);
    curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(pool_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

std::chrono::milliseconds HttpClient::pool_connect_limit() const { return pool_->connect_limit; }

HttpClient::~HttpClient() {
  if (pool_->share) curl_share_cleanup(pool_->share);
}

void apply_client_settings(void* easy, HttpClient& client) {
  CURL* h = static_cast<CURL*>(easy);
  auto& pool = client.pool();
  if (pool.share) curl_easy_setopt(h, CURLOPT_SHARE, pool.share);
  // Keeps curl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by hand (origin checks)
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (!pool.trust_anchors.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, pool.trust_anchors.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(pool.connect_limit.count()));
}

// check_request applies this to the first address and exchange to each redirect target, so a
// redirect cannot move a request to plain http on a host that is not loopback.
static std::optional<ClientError> check_url(const std::string& url) {
  UrlParts parts = parse_url(url);
  if (!parts.ok) return ClientError::http_refused("builder error: the address " + url + " does not parse as a URL");
  if (parts.scheme == "https") return std::nullopt;
  if (parts.scheme == "http") {
    if (base::is_loopback_host(parts.host)) return std::nullopt;
    return ClientError::http_refused("builder error: refusing to send to " + url +
                                     " over plain http; only loopback addresses may use http");
  }
  return ClientError::http_refused("builder error: the address " + url + " is neither https nor http");
}

// Neither exchange nor open_stream calls this, so it belongs before them. An empty result means
// the request may be sent.
std::optional<ClientError> check_request(const HttpRequest& request) {
  // Checked first: without libcurl every address would read as unparseable.
  if (auto loaded = curl_library(); !loaded) return ClientError::http_refused(loaded.error().message);
  if (auto e = check_url(request.url)) return e;
  if (request.authorization && !header_value_ok(*request.authorization))
    return ClientError::http_refused("builder error: the authorization header value is not allowed");
  return std::nullopt;
}

namespace {

// One prepared curl transfer: the handle, its headers, its error text and what it received.
struct Easy {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle{nullptr, curl_easy_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{nullptr, curl_slist_free_all};
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t;
  std::string body_copy;  // curl reads POSTFIELDS from here

  CURL* h() const { return handle.get(); }
};

// Prepares a transfer, or fails without sending anything.
std::expected<std::unique_ptr<Easy>, ExchangeFailure> prepare(HttpClient& client, const HttpRequest& req,
                                                               std::optional<Clock::time_point> deadline,
                                                               bool deadline_covers_body) {
  ExchangeFailure failure;
  // Names under .invalid never resolve (RFC 6761): answer at once instead of asking a resolver.
  if (UrlParts to = parse_url(req.url); is_invalid_name(to.host)) {
    failure.http.curl_code = CURLE_COULDNT_RESOLVE_HOST;
    failure.http.text = "Could not resolve host: " + to.host;
    failure.http.phase = HttpPhase::Connecting;
    return std::unexpected(failure);
  }
  if (auto loaded = curl_library(); !loaded) {
    failure.http.text = loaded.error().message;
    return std::unexpected(failure);
  }
  // Curl keeps raw pointers to errbuf, t, the header list and body_copy, so the Easy must stay at
  // one address while its handle is in use; the unique_ptr lets ownership move without moving the
  // object.
  auto e = std::make_unique<Easy>();
  e->handle.reset(curl_easy_init());
  if (!e->handle) {
    failure.http.text = "could not start an HTTP transfer";
    return std::unexpected(failure);
  }
  CURL* h = e->h();
  apply_client_settings(h, client);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, e->errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());

  curl_slist* headers = nullptr;
  // A name with nothing after the colon removes curl's own header: no default Accept, and no
  // Expect, which could hold a body back while curl waits for the server's go-ahead.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  if (req.authorization) headers = curl_slist_append(headers, ("authorization: " + *req.authorization).c_str());
  if (req.json_body) headers = curl_slist_append(headers, "content-type: application/json");
  for (const auto& [name, value] : req.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
  e->headers.reset(headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // Replaces only the verb, so a PUT or DELETE keeps its name although POSTFIELDS below switches
    // curl to its POST handling.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.json_body) {
    e->body_copy = *req.json_body;
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, e->body_copy.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(e->body_copy.size()));
  }

  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    // Zero must not reach curl, where a timeout of 0 does not mean "at once". Less than a
    // millisecond left is truncated to 0 and counts as expired.
    if (left.count() <= 0) {
      failure.kind = ExchangeFailureKind::Deadline;
      return std::unexpected(failure);
    }
    // This limit would cut off a long-lived stream, so open_stream passes false and keeps its
    // deadline through pump instead.
    if (deadline_covers_body) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // Only ever lowers the connect limit that apply_client_settings has set.
    if (left < client.pool_connect_limit())
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
  }

  // Curl calls the progress function only with NOPROGRESS off. Whether it is installed is settled
  // here, by the scope active during preparation.
  if (t_cancel) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &e->t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &e->t);
  return e;
}

std::string content_type_of(CURL* h) {
  char* ctype = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ctype);
  return ctype ? ctype : "";
}

// Returns a copy, because curl owns the text and frees it with the handle.
std::string effective_url_of(CURL* h, const std::string& fallback) {
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  return effective ? effective : fallback;
}

}  // namespace

// Each pass is one request on a new handle, and a redirect rewrites req for the next pass. The
// deadline is a point in time shared by all hops: with 10 seconds in total and 3 spent on the
// first hop, the second has 7.
std::expected<HttpAnswer, ExchangeFailure> HttpClient::exchange(const HttpRequest& first, ExchangeOptions options) {
  HttpRequest req = first;
  UrlParts origin = parse_url(first.url);
  for (int hop = 0;; ++hop) {
    auto prepared = OLVA_TRY(prepare(*this, req, options.deadline, true));
    Easy& e = *prepared;
    CURL* h = e.h();
    e.t.skip_success_body = options.skip_success_body;

    CURLcode rc = curl_easy_perform(h);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A body skipped on purpose also ends in a write error; that case goes on as a normal answer
    // with empty text.
    if (rc != CURLE_OK && !(e.t.skipped && rc == CURLE_WRITE_ERROR))
      return std::unexpected(classify_failure(h, rc, e.errbuf, e.t, options.deadline, req.url));

    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* location = nullptr;
    if (redirect) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (redirect && location && *location) {
      ExchangeFailure failure;
      failure.http.phase = HttpPhase::Sending;
      // hop counts the redirects already followed, so ten are followed and an eleventh fails.
      if (hop >= 10) {
        failure.http.text = "error following redirect: too many redirects";
        return std::unexpected(failure);
      }
      std::string next = location;
      if (auto refused = check_url(next)) {
        failure.http.text = "error following redirect to " + next + ": " + refused->http.text;
        return std::unexpected(failure);
      }
      // Compared with the first request's origin, not the previous hop's. Once dropped, the token
      // stays off even if a later hop returns to that origin.
      UrlParts to = parse_url(next);
      // The bearer token goes only where it was meant to go.
      if (to.scheme != origin.scheme || to.host != origin.host || to.port != origin.port)
        req.authorization.reset();
      // A 303, or a 301 or 302 after a POST, goes on as a GET without a body, while HEAD stays
      // HEAD. 307 and 308 repeat the method and the body.
      if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
        if (req.method != "HEAD") req.method = "GET";
        req.json_body.reset();
      }
      req.url = next;
      continue;
    }

    HttpAnswer answer;
    answer.status = static_cast<std::uint16_t>(status);
    answer.final_url = effective_url_of(h, req.url);
    answer.text = decode_body(e.t.body, content_type_of(h));
    return answer;
  }
}

struct AnswerStream::Impl {
  std::unique_ptr<Easy> easy;
  CURLM* multi = nullptr;
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Impl() {
    // The easy handle has to leave the multi handle before either is cleaned up; the member easy
    // is destroyed only after this body has run.
    if (multi) {
      if (easy) curl_multi_remove_handle(multi, easy->h());
      curl_multi_cleanup(multi);
    }
  }

  // Drives the transfer until `ready()` holds, it ends, or `until` passes.
  template <class Ready>
  void pump(Ready ready, std::optional<Clock::time_point> until) {
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      // The multi handle holds a single transfer, so a DONE message is about this one and carries
      // its final code.
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (ready() || done || CancelScope::requested()) return;
      // With a cancel flag the wait is at most 100 ms, so a request to stop is noticed even on a
      // silent connection. The time left until the limit can shorten it further.
      int wait_ms = CancelScope::current() ? 100 : 1000;
      if (until) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
        if (rest <= 0) return;
        wait_ms = static_cast<int>(std::min<long long>(rest, wait_ms));
      }
      curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
  }
};

AnswerStream::AnswerStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AnswerStream::~AnswerStream() = default;

// Waits only when nothing is buffered; bytes that arrived together with the head are returned by
// the first call without touching the network.
AnswerStream::Read AnswerStream::read(std::string& out, std::chrono::milliseconds idle) {
  auto& t = impl_->easy->t;
  if (t.body.empty() && !impl_->done) impl_->pump([&] { return !t.body.empty(); }, Clock::now() + idle);
  // Buffered bytes go out before an end or failure is reported, so the last piece is not lost; the
  // call after it returns End or Failed.
  if (!t.body.empty()) {
    out.append(t.body);
    t.body.clear();
    return Read::Data;
  }
  if (impl_->done) return impl_->result == CURLE_OK ? Read::End : Read::Failed;
  // The transfer is still open, but idle ran out or a cancel was requested, so a later read may
  // still bring data.
  return Read::Quiet;
}

std::expected<StreamOpened, ExchangeFailure> HttpClient::open_stream(const HttpRequest& req,
                                                                    Clock::time_point deadline) {
  auto prepared = OLVA_TRY(prepare(*this, req, deadline, false));
  auto impl = std::make_unique<AnswerStream::Impl>();
  impl->easy = std::move(prepared);
  impl->multi = curl_multi_init();
  Transfer& t = impl->easy->t;
  // Set before the transfer starts, since the size cap is meant for whole answers and a stream may
  // carry more in total.
  t.unbounded = true;
  curl_multi_add_handle(impl->multi, impl->easy->h());

  // Stops as soon as the head is complete, with whatever body came along left in t.body.
  impl->pump([&] { return t.head_done; }, deadline);
  CURL* h = impl->easy->h();
  auto failed = [&]() {
    return classify_failure(h, impl->result, impl->easy->errbuf, t, deadline, req.url);
  };
  if (!t.head_done) {
    if (impl->done) return std::unexpected(failed());
    ExchangeFailure f;
    f.kind = ExchangeFailureKind::Deadline;
    return std::unexpected(f);
  }
  StreamOpened opened;
  opened.status = static_cast<std::uint16_t>(t.status);
  opened.final_url = effective_url_of(h, req.url);
  if (t.status >= 200 && t.status < 300) {
    if (const char* type = nullptr; curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
      opened.content_type = type;
    opened.stream.reset(new AnswerStream(std::move(impl)));
    return opened;
  }
  // An error answer is read whole within the same limit.
  t.unbounded = false;
  // The predicate never holds, so only the transfer's end, the deadline or a cancel stops this.
  // The size cap applies again and counts the bytes already buffered.
  impl->pump([] { return false; }, deadline);
  if (!impl->done) {
    ExchangeFailure f;
    f.kind = ExchangeFailureKind::Deadline;
    return std::unexpected(f);
  }
  if (impl->result != CURLE_OK) return std::unexpected(failed());
  opened.error_text = decode_body(t.body, content_type_of(h));
  return opened;
}

std::shared_ptr<HttpClient> build_client() { return std::make_shared<HttpClient>(); }

// Scopes nest: the constructor remembers the flag it replaces and the destructor puts it back, so
// they must end in reverse order on the thread that made them. Holding flag_ keeps the atomic
// alive while t_cancel points to it.
CancelScope::CancelScope(std::shared_ptr<const std::atomic<bool>> flag)
    : previous_(t_cancel), flag_(std::move(flag)) {
  t_cancel = flag_.get();
}
CancelScope::~CancelScope() { t_cancel = previous_; }
bool CancelScope::requested() { return t_cancel && t_cancel->load(); }
const std::atomic<bool>* CancelScope::current() { return t_cancel; }

namespace testing {
void set_trust_anchors(std::string pem_file) {
  std::lock_guard lock(g_settings_mutex);
  g_trust_anchors = std::move(pem_file);
}
void set_connect_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(g_settings_mutex);
  g_connect_limit = limit;
}
}  // namespace testing

}  // namespace olva::client
