#pragma once
// The opening of a session connection: one JSON-RPC hello line from the client, one reply line
// from the server, then frames on the same stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>


namespace olva::wexel_core {

/// The protocol generation this server speaks.
inline constexpr std::uint32_t kGeneration = 1;
/// The release of the server the clients pin.
inline constexpr const char* kCoreVersion = "0.1.23";
/// The longest hello line the server reads before giving up on the client.
inline constexpr std::size_t kMaxHelloLine = 16u * 1024u * 1024u;

/// A JSON-RPC error as the server sends it: {code, message, data: {kind, hint}}.
struct RpcFailure {
  std::int64_t code = -32603;
  std::string kind = "internal";
  std::string message;
  std::string hint;
};

/// Compact JSON text. Unlike Boost's own writer, fractions are written in plain shortest form
/// ("0.5", "2.0"; exponents only for very large or small numbers), as clients of every kind read them.
std::string json_text(const boost::json::value& v);

RpcFailure rpc_failure(std::string kind, std::string message, std::string hint = {});
boost::json::value rpc_error_value(const RpcFailure& f);
/// One compact JSON-RPC reply text (no line feed).
std::string rpc_reply_text(const boost::json::value& id, const boost::json::value& result);
std::string rpc_error_text(const boost::json::value& id, const RpcFailure& f);

/// Collects the hello line: bytes up to and including the first line feed. What follows the line
/// feed already belongs to the framed protocol and is kept for the frame decoder.
class HelloLineReader {
 public:
  /// Adds bytes; afterwards `line()` is set once a line feed has arrived.
  /// False when more than kMaxHelloLine bytes arrived without one.
  bool feed(std::string_view bytes);
  [[nodiscard]] const std::optional<std::string>& line() const { return line_; }
  /// The bytes after the line feed.
  [[nodiscard]] std::string take_rest() { return std::move(rest_); }

 private:
  std::string buffer_;
  std::optional<std::string> line_;
  std::string rest_;
};

/// What a valid hello asks for.
struct HelloRequest {
  boost::json::value id;
  std::uint32_t generation = 0;
};

/// Judges a hello line. A line that is not a JSON-RPC "hello" with params {framed: true,
/// generation: 1} gives the error the server answers with (and then closes the connection).
/// `id` is set whenever the line carried one, so the error reply can name it.
/// Returns nullopt and fills `out` when the hello is good.
std::optional<RpcFailure> parse_hello(std::string_view line, HelloRequest& out, boost::json::value* id);

}  // namespace olva::wexel_core
