#include "core/pane/protocol/response.h"

namespace olva::core::pane::protocol {

// The one unit that makes Response's writers (its reader: response_lines.cpp).
OLVA_JSON_INSTANTIATE_WRITERS(Response);

}  // namespace olva::core::pane::protocol
