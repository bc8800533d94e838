#pragma once

#include "base/result.h"

namespace olva::client {

/// Loads libcurl on first use, so commands that never speak HTTP start without it and its ~35
/// dependencies. The curl functions the tree calls are forwarders that load it the same way; this
/// call answers whether that worked ("libcurl could not be loaded: <reason>" when not).
base::Result<void> curl_library();

}  // namespace olva::client
