/*
 * Turns the shared error types into text and decides whether a failure was about reaching the
 * other side. CoreError visits its variant to give a sentence for people, a structured form, or
 * the underlying error. The connection check looks at the error's kind first and then searches its
 * sentence for known phrases.
 */
#include "core/common/errors.h"

#include <array>

namespace olva::core::common {

base::Error error_from_text(std::string_view message) { return base::Error(std::string(message)); }

std::string CoreError::text() const {
  // Has one overload for each alternative of the variant; std::visit does not compile if one is
  // missing, so a new alternative must be handled here and in debug().
  struct {
    std::string operator()(const Io& e) const { return e.path + ": " + base::io_error_text(e.source); }
    std::string operator()(const Syntax& e) const { return e.path + ": " + e.message; }
    std::string operator()(const Invalid& e) const { return e.text; }
    std::string operator()(const Store& e) const { return e.client_error.to_string(); }
  } visitor;
  return std::visit(visitor, value);
}

// The pointer leads into this CoreError or the cause its client error holds, so it must not
// outlive them. Null means there is no cause.
const base::Error* CoreError::cause() const {
  if (const auto* io = std::get_if<Io>(&value)) return &io->source;
  if (const auto* store = std::get_if<Store>(&value)) return store->client_error.cause.get();
  return nullptr;
}

std::string CoreError::debug() const {
  struct {
    std::string operator()(const Io& e) const {
      return "Io { path: \"" + e.path + "\", source: \"" + e.source.to_string() + "\" }";
    }
    std::string operator()(const Syntax& e) const {
      return "Syntax { path: \"" + e.path + "\", message: \"" + e.message + "\" }";
    }
    std::string operator()(const Invalid& e) const { return "Invalid(\"" + e.text + "\")"; }
    std::string operator()(const Store& e) const { return "Store(\"" + e.client_error.to_string() + "\")"; }
  } visitor;
  return std::visit(visitor, value);
}

bool is_unreachable_failure_text(std::string_view text) {
  // The phrases ssh, the resolver and the socket layer use for a peer that cannot be reached.
  static constexpr std::array<std::string_view, 11> kPhrases = {
      "Connection timed out",        "Operation timed out",  "connection timed out",
      "No route to host",            "Network is unreachable", "Host is down",
      "Could not resolve hostname",  "Name or service not known", "Temporary failure in name resolution",
      "Connection closed by remote host", "Broken pipe"};
  // The search is case-sensitive and matches anywhere in the text, which is why "connection timed
  // out" is listed in both spellings.
  for (auto phrase : kPhrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

// Kind::connection decides at once, whatever the text says. Every other kind is still judged by
// its text.
bool is_connection_failure(const MessageError& error) {
  if (error.kind == MessageError::Kind::connection) return true;
  if (error.text.find("Could not reach") != std::string::npos ||
      error.text.find("Cannot connect to") != std::string::npos)
    return true;
  return is_unreachable_failure_text(error.text);
}

}  // namespace olva::core::common
