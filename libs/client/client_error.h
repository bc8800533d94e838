#pragma once
// The error of every call to the account and organization service, with the sentence a person reads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace olva::client {

/// Which of the service client's failures happened.
enum class ClientErrorKind {
  NoCapacity,
  Api,
  NotSignedIn,
  PresenceCancelled,
  AccountLocked,
  NoWorkingUnlock,
  ScopedDevice,
  KeyHistory,
  CannotConnect,
  TimedOut,
  StreamQuiet,
  BodyCutOff,
  Http,
  Io,
  Unreadable,
  Json,
  Authority,
  Crypto,
};

/// Where an HTTP library failure happened, as far as reachability bookkeeping needs to know.
enum class HttpPhase { Building, Connecting, Sending, ReadingBody, Other };

/// The HTTP library's error as the `Http` variant carries it.
struct HttpFailure {
  std::string text;              ///< the library's own description
  int curl_code = 0;             ///< 0 when the failure is ours (a request we refuse to build)
  int os_error = 0;              ///< errno the library saw, when any
  HttpPhase phase = HttpPhase::Other;
  bool timed_out = false;
  std::optional<std::uint16_t> status;  ///< an answer status the failure carries, when any
};

/// The service client's error: a kind, the fields its text needs, and the sentence `describe()` writes.
struct ClientError {
  ClientErrorKind kind = ClientErrorKind::Http;
  /// Api: the HTTP status.
  std::uint16_t status = 0;
  /// NoCapacity, Api: the message. KeyHistory, CannotConnect: the reason. Unreadable: the reader's
  /// message. Io, Json, Authority, Crypto: the inner error's text.
  std::string message;
  /// KeyHistory: the subject. CannotConnect: the server label. TimedOut, StreamQuiet, BodyCutOff,
  /// Unreadable: the address.
  std::string where;
  /// TimedOut: the HTTP method and the limit.
  std::string method;
  std::uint64_t seconds = 0;
  /// Http: the library's error.
  HttpFailure http;
  /// Io: the operating-system error number, when any.
  int os_error = 0;

  static ClientError no_capacity(std::string message);
  static ClientError api(std::uint16_t status, std::string message);
  static ClientError not_signed_in();
  static ClientError presence_cancelled();
  static ClientError account_locked();
  static ClientError no_working_unlock();
  static ClientError scoped_device();
  static ClientError key_history(std::string subject, std::string reason);
  static ClientError cannot_connect(std::string server, std::string reason);
  static ClientError timed_out(std::string address, std::string method, std::uint64_t seconds);
  static ClientError stream_quiet(std::string address);
  static ClientError body_cut_off(std::string address);
  static ClientError http_failure(HttpFailure failure);
  /// An Http error of our own making (a request that cannot be built or that we refuse to send).
  static ClientError http_refused(std::string text);
  static ClientError io(const base::Error& error);
  static ClientError unreadable(std::string address, std::string message);
  static ClientError json(std::string message);
  static ClientError authority(std::string text);
  static ClientError crypto(std::string text);

  /// The sentence a person reads (`describe_client_error`).
  [[nodiscard]] std::string describe() const;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;

inline std::unexpected<ClientError> fail(ClientError e) { return std::unexpected(std::move(e)); }

/// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_line(std::uint16_t status);

/// The standard reason phrase of a status, or empty.
std::string_view reason_phrase(std::uint16_t status);

/// The error of a non-success answer, from its status, its body text and the request's address.
ClientError api_error_from_response(std::uint16_t status, std::string_view body, std::string_view address);

/// The label of a server in "Cannot connect to ...": host, and ":port" when the address names a port
/// other than its scheme's default; the text unchanged when it does not parse or has no host.
std::string server_label(std::string_view base);

/// The refusal of an action that needs the account identity on a machine admitted scoped to one
/// organization (status 403); the session's identity check answers it for a scoped device.
ClientError account_identity_required();

/// Folds a client error into the tree's general error (its text unchanged).
base::Error to_base_error(const ClientError& e);

}  // namespace olva::client
