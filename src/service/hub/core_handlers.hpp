#pragma once

#include "service/hub/endpoints.hpp"

namespace quorvex::hub {

// The endpoint table's handlers wired to the real digest gate, core slot and log ring.
Handlers core_handlers();

}  // namespace quorvex::hub
