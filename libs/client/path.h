#pragma once
// Request paths with their ids escaped, so that an id can never change which endpoint is called.

#include <string>
#include <string_view>

#include "client/client_error.h"

namespace olva::client {

/// One path segment: letters, digits and '-' as they are, every other byte as "%XX"; "", "." and ".."
/// are refused (the Http error) because they would name another path.
ClientResult<std::string> path_segment(std::string_view id);

/// Builds "/v1/orgs/<org>/members" from literal pieces and escaped ids.
class ApiPath {
 public:
  explicit ApiPath(std::string_view literal) : path_(literal) {}
  /// Appends "/" and the escaped id.
  ApiPath& id(std::string_view id);
  /// Appends a literal piece as it stands ("/members", "?delivery=Desktop").
  ApiPath& lit(std::string_view literal);
  /// The path, or the refusal of the first id that could not be a segment.
  ClientResult<std::string> build() const;

 private:
  std::string path_;
  std::optional<ClientError> error_;
};

/// "/v1/orgs/<org>/shares/<share>" with both ids escaped.
ClientResult<std::string> share_path(std::string_view org, std::string_view share);

}  // namespace olva::client
