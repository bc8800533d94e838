/*
 * Finds and collapses repeated object keys by walking a JSON value recursively, and turns request
 * parameters into JSON objects through their record descriptions.
 */
#include "wexel/records.h"

#include <set>

namespace olva::wexel {

bool has_repeated_keys(const json::Value& value) {
  if (value.is_array()) {
    for (const json::Value& e : value.as_array())
      if (has_repeated_keys(e)) return true;
    return false;
  }
  if (!value.is_object()) return false;
  const auto& members = value.as_object().members();
  // Objects of the server's records are small: a sorted set is as fast as anything here.
  std::set<std::string_view> keys;
  for (const json::Member& m : members) {
    // The set holds views into the keys of `value`, which outlives it. Keys are compared within
    // one object, so {"a":{"a":1}} has no repeat.
    if (!keys.insert(m.key).second) return true;
    if (has_repeated_keys(m.value)) return true;
  }
  return false;
}

json::Value collapse_repeated_keys(const json::Value& value) {
  if (value.is_array()) {
    json::Array out;
    out.reserve(value.as_array().size());
    for (const json::Value& e : value.as_array()) out.push_back(collapse_repeated_keys(e));
    return json::Value(std::move(out));
  }
  if (!value.is_object()) return value;
  json::Object out;
  // Members are inserted in source order, so a repeat replaces the earlier value in place:
  // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
  for (const json::Member& m : value.as_object()) out.insert(m.key, collapse_repeated_keys(m.value));
  return json::Value(std::move(out));
}

json::Object run_params_to_json(const RunParams& params) { return json::to_value(params).as_object(); }
json::Object list_params_to_json(const ListParams& params) { return json::to_value(params).as_object(); }
json::Object subscribe_params_to_json(const SubscribeParams& params) { return json::to_value(params).as_object(); }

}  // namespace olva::wexel
