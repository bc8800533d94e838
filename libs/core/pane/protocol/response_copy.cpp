#include "core/pane/protocol/response.h"

namespace olva::core::pane::protocol {

// The one unit that makes Response's copying (the rest of its members: response.cpp).
OLVA_JSON_UNION_COPY_MEMBERS_DEFINE(Response);

}  // namespace olva::core::pane::protocol
