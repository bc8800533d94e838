/*
 * Builds two fixed failure texts, one as an error value and one as a string ending in the
 * library's own reason.
 */
#include "core/common/flow_texts.h"

namespace olva::core::common {

base::Error queued_receipt_out_of_range() {
  return base::Error(base::ErrorKind::other, "The queued message receipt is out of range");
}

std::string issuer_tls_failure_text(std::string_view library_error) {
  return "Could not prepare issuer TLS: " + std::string(library_error);
}

}  // namespace olva::core::common
