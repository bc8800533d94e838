#include "core/pane/protocol/response.h"

namespace olva::core::pane::protocol {

// The one unit that makes Response's construction, move and destruction (its copying:
// response_copy.cpp).
OLVA_JSON_UNION_MOVE_MEMBERS_DEFINE(Response);

}  // namespace olva::core::pane::protocol
