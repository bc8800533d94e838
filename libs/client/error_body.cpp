/*
 * Parses an error answer's body leniently: text that is not a JSON object leaves both fields
 * unset, and a non-string member leaves its own unset.
 */
#include "client/error_body.h"

#include "base/json/parse.h"

namespace olva::client {

ErrorBody read_error_body(std::string_view body) {
  ErrorBody out;
  auto value = base::json::parse(body);
  if (!value || !value->is_object()) return out;
  if (const auto* code = value->find("code"); code && code->is_string()) out.code = code->as_string();
  if (const auto* error = value->find("error"); error && error->is_string()) out.error = error->as_string();
  return out;
}

}  // namespace olva::client
