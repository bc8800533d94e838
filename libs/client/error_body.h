#pragma once
// The two keys a service error body may carry, read loosely: anything else selects the plain-text form.

#include <optional>
#include <string>
#include <string_view>

namespace olva::client {

/// "code" and "error" of an error answer, each present only when the body is a JSON object whose
/// member of that name is a string.
struct ErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> error;
};

ErrorBody read_error_body(std::string_view body);

}  // namespace olva::client
