#pragma once
// Fixed failure texts two flows take from here.

#include <string>
#include <string_view>

#include "base/result.h"

namespace olva::core::common {

/// The I/O error for a queued-message receipt that points past the end of its entries.
base::Error queued_receipt_out_of_range();

/// "Could not prepare issuer TLS: " and the certificate library's error text.
std::string issuer_tls_failure_text(std::string_view library_error);

}  // namespace olva::core::common
