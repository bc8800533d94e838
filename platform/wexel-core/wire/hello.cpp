/*
 * Handles the opening exchange of a connection and the JSON-RPC texts that answer it.
 * HelloLineReader gathers bytes until a line feed, parse_hello() judges the finished line, and a
 * refusal travels as an RpcFailure that rpc_error_text() turns into a reply. Replies and errors
 * are built as Boost.JSON values and then written by json_text(), so number formatting is the same
 * in both.
 */
#include "wire/hello.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

namespace olva::wexel_core {

namespace json = boost::json;

namespace {
// Kinds not listed here, such as needs_framed and unsupported_generation, share -32000, so a
// client tells them apart by data.kind.
std::int64_t code_for(std::string_view kind) {
  if (kind == "parse_error") return -32700;
  if (kind == "invalid_request") return -32600;
  if (kind == "unknown_method") return -32601;
  if (kind == "invalid_params") return -32602;
  if (kind == "internal") return -32603;
  return -32000;
}
}  // namespace

namespace {
void write_json(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: {
      double d = v.get_double();
      // JSON has no spelling for infinity or NaN, so both become null.
      if (!std::isfinite(d)) {
        out += "null";
        break;
      }
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      std::string_view text(buf, std::size_t(r.ptr - buf));
      out += text;
      // to_chars gives the shortest form, so 2.0 comes out as "2"; the suffix keeps it
      // recognisable as a fraction. "1e+300" already contains an e and is left alone.
      if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
      break;
    }
    case json::kind::string: out += json::serialize(v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (auto& [k, e] : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        out += json::serialize(json::string_view(k));
        out.push_back(':');
        write_json(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}
}  // namespace

std::string json_text(const json::value& v) {
  std::string out;
  write_json(out, v);
  return out;
}

RpcFailure rpc_failure(std::string kind, std::string message, std::string hint) {
  RpcFailure f;
  // The code is looked up before kind is moved from on the next line.
  f.code = code_for(kind);
  f.kind = std::move(kind);
  f.message = std::move(message);
  f.hint = std::move(hint);
  return f;
}

json::value rpc_error_value(const RpcFailure& f) {
  json::object data;
  data["kind"] = f.kind;
  if (!f.hint.empty()) data["hint"] = f.hint;
  json::object e;
  e["code"] = f.code;
  e["message"] = f.message;
  e["data"] = std::move(data);
  return e;
}

std::string rpc_reply_text(const json::value& id, const json::value& result) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["result"] = result;
  return json_text(o);
}

std::string rpc_error_text(const json::value& id, const RpcFailure& f) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["error"] = rpc_error_value(f);
  return json_text(o);
}

bool HelloLineReader::feed(std::string_view bytes) {
  // Once the line is complete, later bytes belong to the frames and pile up in rest_ until
  // take_rest() is called.
  if (line_) {
    rest_.append(bytes);
    return true;
  }
  // Only the new bytes are searched, because earlier calls found no line feed in what was already
  // buffered.
  std::size_t start = buffer_.size();
  buffer_.append(bytes);
  auto nl = buffer_.find('\n', start);
  if (nl == std::string::npos) {
    return buffer_.size() <= kMaxHelloLine;
  }
  // The tail must be copied out before the resize cuts it off.
  rest_ = buffer_.substr(nl + 1);
  buffer_.resize(nl + 1);
  line_ = std::move(buffer_);
  buffer_.clear();
  return true;
}

std::optional<RpcFailure> parse_hello(std::string_view line, HelloRequest& req, json::value* id_out) {
  json::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec) return rpc_failure("parse_error", "the hello line is not JSON: " + ec.message());
  auto* o = v.if_object();
  if (!o) return rpc_failure("invalid_request", "the hello line is not a JSON-RPC request");
  // The id is taken before any further check, so refusals below this point can still name the
  // request.
  if (auto* id = o->if_contains("id"); id && id_out) *id_out = *id;
  auto* method = o->if_contains("method");
  if (!method || !method->is_string())
    return rpc_failure("invalid_request", "the hello line names no method");
  if (method->get_string() != "hello")
    return rpc_failure("needs_framed", "say hello before `" +
                                                           std::string(method->get_string()) + "`");
  const json::object* params = nullptr;
  if (auto* p = o->if_contains("params")) params = p->if_object();
  if (!params) return rpc_failure("invalid_params", "hello needs params {framed, generation}");
  if (id_out) req.id = *id_out;
  auto* gen = params->if_contains("generation");
  // Boost parses a small number such as 1 as int64 and uses uint64 only beyond that range, so both
  // are accepted. A negative value is refused here, before the unsigned conversion could turn it
  // into a huge generation.
  if (!gen || !(gen->is_uint64() || gen->is_int64()) || (gen->is_int64() && gen->get_int64() < 0))
    return rpc_failure("invalid_params", "hello needs a generation number");
  std::uint64_t g = gen->is_uint64() ? gen->get_uint64() : std::uint64_t(gen->get_int64());
  // Generation is judged before framed, so a client with both wrong hears about the generation
  // first.
  if (g != kGeneration)
    return rpc_failure("unsupported_generation",
                                       "this core speaks generation " + std::to_string(kGeneration) +
                                           ", not " + std::to_string(g));
  // g equals kGeneration here, so the narrowing loses nothing.
  req.generation = std::uint32_t(g);
  auto* framed = params->if_contains("framed");
  if (!framed || !framed->is_bool() || !framed->get_bool())
    return rpc_failure("needs_framed", "this core only speaks framed connections");
  return std::nullopt;
}

}  // namespace olva::wexel_core
