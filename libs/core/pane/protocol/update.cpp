#include "core/pane/protocol/update.h"

namespace olva::core::pane::protocol {

// The one unit that makes Update's reader, writers and variant members.
OLVA_JSON_UNION_MEMBERS_DEFINE(Update);
OLVA_JSON_INSTANTIATE(Update);

}  // namespace olva::core::pane::protocol
