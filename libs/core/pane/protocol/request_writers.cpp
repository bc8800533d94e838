#include "core/pane/protocol/request.h"

namespace olva::core::pane::protocol {

// The one unit that makes Request's writers (its reader: request_lines.cpp).
OLVA_JSON_INSTANTIATE_WRITERS(Request);

}  // namespace olva::core::pane::protocol
