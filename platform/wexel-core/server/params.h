/*
 * Reads typed members out of a request's JSON object and turns a wrong type or range into an
 * `invalid_params` failure. Optional getters treat a missing member and an explicit null alike,
 * and req_string builds on opt_string to refuse both. Callers get either the value or a failure
 * ready to send as the reply.
 */
#pragma once
// Reading request params: each getter names the member in its error, so a client learns what it
// sent wrong.

#include <boost/json.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "wire/hello.h"

namespace olva::wexel_core {

template <class T>
using Param = std::expected<T, RpcFailure>;

// Builds texts such as "`cols` must be at most 65535".
inline RpcFailure bad_param(std::string_view key, std::string_view what) {
  return rpc_failure("invalid_params", "`" + std::string(key) + "` must be " + std::string(what));
}

inline Param<std::optional<std::string>> opt_string(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(bad_param(key, "a string"));
  return std::optional<std::string>(std::string(v->get_string()));
}

// An empty string counts as present and passes.
inline Param<std::string> req_string(const boost::json::object& o, std::string_view key) {
  auto s = OLVA_TRY(opt_string(o, key));
  if (!s) return std::unexpected(rpc_failure("invalid_params", "`" + std::string(key) + "` is missing"));
  return *s;
}

// Missing reads as false, so a caller cannot tell it from an explicit false.
inline Param<bool> opt_bool(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) return std::unexpected(bad_param(key, "true or false"));
  return v->get_bool();
}

inline Param<std::optional<std::uint64_t>> opt_u64(const boost::json::object& o, std::string_view key,
                                                   std::uint64_t max = UINT64_MAX) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  std::uint64_t n;
  // Boost.JSON parses whole numbers as signed when they fit, so both kinds must be accepted.
  // Negative numbers and doubles, 3.0 included, are refused.
  if (v->is_uint64())
    n = v->get_uint64();
  else if (v->is_int64() && v->get_int64() >= 0)
    n = std::uint64_t(v->get_int64());
  else
    return std::unexpected(bad_param(key, "a whole number from 0"));
  if (n > max) return std::unexpected(bad_param(key, "at most " + std::to_string(max)));
  return std::optional<std::uint64_t>(n);
}

inline Param<std::map<std::string, std::string>> string_map(const boost::json::object& o, std::string_view key) {
  std::map<std::string, std::string> out;
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return out;
  if (!v->is_object()) return std::unexpected(bad_param(key, "an object of strings"));
  for (auto& [k, val] : v->get_object()) {
    // One value that is not a string fails the whole member; nothing is skipped or converted.
    if (!val.is_string()) return std::unexpected(bad_param(key, "an object of strings"));
    out[std::string(k)] = std::string(val.get_string());
  }
  return out;
}

// Keeps order and duplicates. A missing list and an empty one look the same to the caller.
inline Param<std::vector<std::string>> string_list(const boost::json::object& o, std::string_view key) {
  std::vector<std::string> out;
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return std::unexpected(bad_param(key, "a list of strings"));
  for (auto& e : v->get_array()) {
    if (!e.is_string()) return std::unexpected(bad_param(key, "a list of strings"));
    out.emplace_back(e.get_string());
  }
  return out;
}

}  // namespace olva::wexel_core
