/*
 * Escapes ids into path segments and chains them with literal pieces; the first refused id is
 * kept, later ids are skipped, and build() hands back that refusal in place of the path.
 */
#include "client/path.h"

namespace olva::client {

ClientResult<std::string> path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..")
    return fail(ClientError::http_refused("builder error: \"" + std::string(id) + "\" cannot be a path segment"));
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  // Bytes are read unsigned, so c >> 4 stays within 0..15 and is a valid index into hex; "é" in
  // UTF-8 (C3 A9) becomes "%C3%A9", and "a.b" becomes "a%2Eb".
  for (unsigned char c : id) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

ApiPath& ApiPath::id(std::string_view id) {
  if (error_) return *this;
  auto seg = path_segment(id);
  if (!seg) {
    error_ = seg.error();
    return *this;
  }
  path_ += '/';
  path_ += *seg;
  return *this;
}

ApiPath& ApiPath::lit(std::string_view literal) {
  path_ += literal;
  return *this;
}

ClientResult<std::string> ApiPath::build() const {
  if (error_) return fail(*error_);
  return path_;
}

ClientResult<std::string> share_path(std::string_view org, std::string_view share) {
  return ApiPath("/v1/orgs").id(org).lit("/shares").id(share).build();
}

}  // namespace olva::client
