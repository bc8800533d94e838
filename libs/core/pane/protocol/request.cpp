#include "core/pane/protocol/request.h"

namespace olva::core::pane::protocol {

// The one unit that makes Request's construction, move and destruction.
OLVA_JSON_UNION_MOVE_MEMBERS_DEFINE(Request);

}  // namespace olva::core::pane::protocol
