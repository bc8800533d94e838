#pragma once
// The check of an integration's verification request before its definition is accepted:
// credentials go only to a fixed HTTPS endpoint or a loopback test server, and every request the
// check builds is well formed.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace olva::core::common {

/// The verification part of an integration definition.
struct VerificationCheck {
  std::string url;
  std::map<std::string, std::string> headers;              // name -> value template
  std::optional<std::map<std::string, std::string>> form;  // field -> value template
  std::vector<std::string> require;                        // JSON pointers into the answer
  std::map<std::string, std::string> present;              // JSON pointer -> expected text
};

/// Replaces each {field} with its value. An unclosed brace fails with "Invalid verification field
/// placeholder"; an unknown field with "Verification references an undeclared credential field".
base::Result<std::string> render_verification_template(std::string_view text,
                                                       const std::map<std::string, std::string>& values);

/// Checks the request and answer fields; the first failure's sentence, alone.
base::Result<void> validate_verification_check(const VerificationCheck& check,
                                               const std::set<std::string>& declared_fields);

}  // namespace olva::core::common
