/*
 * Builds the service client's errors, turns them into sentences and folds them into the general
 * error type. A factory fills the fields its kind needs and describe() later reads the same
 * fields, so the two must change together. Error answers enter through api_error_from_response,
 * which prefers the message in the body and falls back to the status and raw text. to_base_error
 * keeps the sentence but reduces the kinds to a few general ones.
 */
#include "client/client_error.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"
#include "client/error_body.h"

namespace olva::client {

// The status stays 0 here, although api_error_from_response chooses this kind for a 503; code that
// needs to know must test the kind.
ClientError ClientError::no_capacity(std::string message) {
  ClientError e;
  e.kind = ClientErrorKind::NoCapacity;
  e.message = std::move(message);
  return e;
}
ClientError ClientError::api(std::uint16_t status, std::string message) {
  ClientError e;
  e.kind = ClientErrorKind::Api;
  e.status = status;
  e.message = std::move(message);
  return e;
}
static ClientError plain(ClientErrorKind kind) {
  ClientError e;
  e.kind = kind;
  return e;
}
ClientError ClientError::not_signed_in() { return plain(ClientErrorKind::NotSignedIn); }
ClientError ClientError::presence_cancelled() { return plain(ClientErrorKind::PresenceCancelled); }
ClientError ClientError::account_locked() { return plain(ClientErrorKind::AccountLocked); }
ClientError ClientError::no_working_unlock() { return plain(ClientErrorKind::NoWorkingUnlock); }
ClientError ClientError::scoped_device() { return plain(ClientErrorKind::ScopedDevice); }
ClientError ClientError::key_history(std::string subject, std::string reason) {
  ClientError e = plain(ClientErrorKind::KeyHistory);
  e.where = std::move(subject);
  e.message = std::move(reason);
  return e;
}
ClientError ClientError::cannot_connect(std::string server, std::string reason) {
  ClientError e = plain(ClientErrorKind::CannotConnect);
  e.where = std::move(server);
  e.message = std::move(reason);
  return e;
}
ClientError ClientError::timed_out(std::string address, std::string method, std::uint64_t seconds) {
  ClientError e = plain(ClientErrorKind::TimedOut);
  e.where = std::move(address);
  e.method = std::move(method);
  e.seconds = seconds;
  return e;
}
ClientError ClientError::stream_quiet(std::string address) {
  ClientError e = plain(ClientErrorKind::StreamQuiet);
  e.where = std::move(address);
  return e;
}
ClientError ClientError::body_cut_off(std::string address) {
  ClientError e = plain(ClientErrorKind::BodyCutOff);
  e.where = std::move(address);
  return e;
}
// The text stays in http.text and message is left empty, so readers of the sentence go through
// describe().
ClientError ClientError::http_failure(HttpFailure failure) {
  ClientError e = plain(ClientErrorKind::Http);
  e.http = std::move(failure);
  return e;
}
ClientError ClientError::http_refused(std::string text) {
  HttpFailure f;
  f.text = std::move(text);
  f.phase = HttpPhase::Building;
  return http_failure(std::move(f));
}
// Keeps the number beside the text because to_base_error passes os_error on; the other factories
// leave it 0.
ClientError ClientError::io(const base::Error& error) {
  ClientError e = plain(ClientErrorKind::Io);
  e.message = error.to_string();
  e.os_error = error.os_error;
  return e;
}
ClientError ClientError::unreadable(std::string address, std::string message) {
  ClientError e = plain(ClientErrorKind::Unreadable);
  e.where = std::move(address);
  e.message = std::move(message);
  return e;
}
ClientError ClientError::json(std::string message) {
  ClientError e = plain(ClientErrorKind::Json);
  e.message = std::move(message);
  return e;
}
ClientError ClientError::authority(std::string text) {
  ClientError e = plain(ClientErrorKind::Authority);
  e.message = std::move(text);
  return e;
}
ClientError ClientError::crypto(std::string text) {
  ClientError e = plain(ClientErrorKind::Crypto);
  e.message = std::move(text);
  return e;
}

// The match is exact and case-sensitive: "get" or an empty method counts as possibly changing
// something, which leads to the longer warning.
static bool idempotent_reading_method(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE";
}

// There is no default case, so a compiler that checks enum switches can point out a kind without a
// sentence; the return after the switch covers a value outside the enumeration.
std::string ClientError::describe() const {
  switch (kind) {
    case ClientErrorKind::NoCapacity:
    case ClientErrorKind::Api:
      return message;
    case ClientErrorKind::NotSignedIn:
      return "this machine is not signed in to Olva: run `olva account login` to sign it in";
    case ClientErrorKind::PresenceCancelled:
      return "cancelled: nobody confirmed they were here";
    case ClientErrorKind::AccountLocked:
      return "locked: run `olva account unlock`";
    case ClientErrorKind::NoWorkingUnlock:
      return "this account has no way to unlock that works here";
    case ClientErrorKind::ScopedDevice:
      return "this machine was admitted scoped to one organization, so it holds no master key and never "
             "will: what it can open was wrapped straight to it. Widening it is one wrap by somebody who "
             "holds that organization's key, from a machine that does";
    case ClientErrorKind::KeyHistory:
      return "the key history for " + where + " does not verify: " + message;
    case ClientErrorKind::CannotConnect:
      return "Cannot connect to " + where + ": " + message;
    case ClientErrorKind::TimedOut:
      // A GET limited to 30 seconds ends in "within 30s."; a POST may have taken effect before the
      // wait ended, so its text asks for a check before a retry.
      return where + " did not complete within " + std::to_string(seconds) + "s" +
             (idempotent_reading_method(method)
                  ? "."
                  : ". The operation may have completed on the server; check its current state before "
                    "retrying");
    case ClientErrorKind::StreamQuiet:
      return "the stream from " + where + " went quiet: a dead connection rather than an idle one";
    case ClientErrorKind::BodyCutOff:
      return "the response from " + where + " was cut off: the connection was dropped";
    case ClientErrorKind::Http:
      return http.text;
    case ClientErrorKind::Io:
    case ClientErrorKind::Json:
    case ClientErrorKind::Authority:
    case ClientErrorKind::Crypto:
      return message;
    case ClientErrorKind::Unreadable:
      return where + " answered with something this client cannot read: " + message;
  }
  return message;
}

// The views point at string literals and stay valid for the whole run. An unlisted code such as
// 306 gives an empty view, which status_line replaces with its own text.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_line(std::uint16_t status) {
  std::string_view phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Tries the message from the body first, then the raw body, then the bare status with the address.
// A message found in the body is used as it stands, with no trimming, length limit or "HTTP"
// prefix.
ClientError api_error_from_response(std::uint16_t status, std::string_view body, std::string_view address) {
  ErrorBody fields = read_error_body(body);
  // All three must hold: a 500 with the same code becomes an Api error, and a 503 whose error is
  // the number 7 has no usable message and falls through to the raw text.
  if (status == 503 && fields.code == "no_capacity" && fields.error) return ClientError::no_capacity(*fields.error);
  if (fields.error) return ClientError::api(status, *fields.error);

  // Ill-formed bytes are replaced first, so that trimming and counting work on whole characters.
  // trimmed is a view into valid, which must therefore outlive it.
  std::string valid = base::valid_utf8(body);
  std::string_view trimmed = base::trim_unicode_space(valid);
  std::string status_text = status_line(status);
  if (trimmed.empty())
    return ClientError::api(status, "HTTP " + status_text + " from " + std::string(address));
  // The limit counts Unicode scalars, not bytes: 300 two-byte letters are 600 bytes and pass
  // whole, while 301 letters are cut to 300 and get "...".
  if (base::count_scalars(trimmed) <= 300)
    return ClientError::api(status, "HTTP " + status_text + ": " + std::string(trimmed));
  return ClientError::api(status, "HTTP " + status_text + ": " + std::string(base::first_scalars(trimmed, 300)) + "...");
}

// Lets libcurl parse the address and rebuilds the label from host and port, so scheme and path are
// left out. Without a usable host the input comes back, since the label goes into an error text
// and has no way to report a failure.
std::string server_label(std::string_view base) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  std::string copy(base);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return copy;
  char* host = nullptr;
  // An address can parse and still have an empty host, so the text is tested too; the string
  // libcurl allocated is freed on this path as well.
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
    curl_free(host);
    return copy;
  }
  std::string label = host;
  curl_free(host);
  char* port = nullptr;
  // With this flag a port equal to the scheme's default is reported as missing: ":443" on https
  // adds nothing, ":8443" is kept. port then stays null, which curl_free accepts.
  if (curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_NO_DEFAULT_PORT) == CURLUE_OK && port) {
    label += ":";
    label += port;
  }
  curl_free(port);
  return label;
}

ClientError account_identity_required() {
  // The Api kind with 403 makes this local refusal look to callers like one sent by the service,
  // and describe() returns the text unchanged.
  return ClientError::api(
      403,
      "acting as a member here needs the account identity, and this machine is scoped to one "
      "organization: it holds that organization's key and nothing else, by design. Do it from a machine "
      "that holds the account");
}

// describe() has to run here, while the address, method and seconds are still at hand; the general
// error receives just the kind, the text and os_error. An errno inside http is not carried over.
base::Error to_base_error(const ClientError& e) {
  base::ErrorKind kind = base::ErrorKind::other;
  switch (e.kind) {
    case ClientErrorKind::CannotConnect:
    case ClientErrorKind::NoCapacity:
      kind = base::ErrorKind::unavailable;
      break;
    case ClientErrorKind::TimedOut:
    case ClientErrorKind::StreamQuiet:
      kind = base::ErrorKind::timed_out;
      break;
    case ClientErrorKind::BodyCutOff:
      kind = base::ErrorKind::closed;
      break;
    case ClientErrorKind::Io:
      kind = base::ErrorKind::io;
      break;
    case ClientErrorKind::Unreadable:
    case ClientErrorKind::Json:
      kind = base::ErrorKind::parse;
      break;
    case ClientErrorKind::PresenceCancelled:
      kind = base::ErrorKind::cancelled;
      break;
    // Api, Http, key, sign-in and lock failures stay other, so callers that treat them differently
    // must look at the ClientError before folding it.
    default:
      break;
  }
  return base::Error(kind, e.describe(), e.os_error);
}

}  // namespace olva::client
