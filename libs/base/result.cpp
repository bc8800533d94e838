/*
 * Builds, wraps and prints the errors that fallible calls hand back. An errno number becomes a
 * broad kind plus a text in os_error; context then puts that error under an outer one carrying the
 * new sentence, so the chain grows outward as a failure travels up. to_string and root follow the
 * same chain inward through the cause pointers.
 */
#include "base/result.h"

#include <cerrno>
#include <cstring>

namespace olva::base {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other: return "other";
    case ErrorKind::io: return "io";
    case ErrorKind::not_found: return "not found";
    case ErrorKind::already_exists: return "already exists";
    case ErrorKind::permission_denied: return "permission denied";
    case ErrorKind::timed_out: return "timed out";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::invalid_input: return "invalid input";
    case ErrorKind::parse: return "parse";
    case ErrorKind::busy: return "busy";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::closed: return "closed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "other";
}

Error Error::context(std::string ctx) const& {
  // Kind and OS number are copied outward, so a caller can react to the wrapped error without
  // walking its causes.
  Error outer(kind, std::move(ctx), os_error);
  outer.cause = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::context(std::string ctx) && {
  Error outer(kind, std::move(ctx), os_error);
  // Kind and number had to be read before this move.
  outer.cause = std::make_shared<const Error>(std::move(*this));
  return outer;
}

std::string Error::to_string() const {
  std::string out = message;
  for (const Error* e = cause.get(); e; e = e->cause.get()) {
    // Skipping an empty message avoids a doubled separator: "save" over "" over "disk" gives
    // "save: disk".
    if (e->message.empty()) continue;
    if (!out.empty()) out += ": ";
    out += e->message;
  }
  return out;
}

const Error& Error::root() const {
  // The result refers into this error's own chain and must not outlive it.
  const Error* e = this;
  while (e->cause) e = e->cause.get();
  return *e;
}

ErrorKind errno_kind(int errnum) {
  switch (errnum) {
    case ENOENT: case ENOTDIR: return ErrorKind::not_found;
    case EEXIST: return ErrorKind::already_exists;
    case EACCES: case EPERM: return ErrorKind::permission_denied;
    case ETIMEDOUT: return ErrorKind::timed_out;
    case ECANCELED: return ErrorKind::cancelled;
    case EINVAL: return ErrorKind::invalid_input;
    case EBUSY: case EWOULDBLOCK: return ErrorKind::busy;
    case ECONNREFUSED: case EHOSTUNREACH: case ENETUNREACH: return ErrorKind::unavailable;
    case EPIPE: case ECONNRESET: return ErrorKind::closed;
    default: return ErrorKind::io;
  }
}

Error os_error(std::string what, int errnum) {
  std::string msg = std::move(what);
  msg += ": ";
  msg += std::strerror(errnum);
  return Error(errno_kind(errnum), std::move(msg), errnum);
}

Error os_error(std::string what) { return os_error(std::move(what), errno); }

std::string os_error_message(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

std::string io_error_text(const Error& error) {
  return error.os_error != 0 ? os_error_message(error.os_error) : error.message;
}

std::string os_error_text(const Error& error) {
  // Falls back to the whole chain, where io_error_text gives the outermost message alone.
  return error.os_error != 0 ? std::string(std::strerror(error.os_error)) : error.to_string();
}

}  // namespace olva::base
