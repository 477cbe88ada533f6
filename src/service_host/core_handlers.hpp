#pragma once

#include "control_api/endpoints.hpp"

namespace quorvex::service_host {

// The endpoint table's handlers wired to the real digest gate, core slot and log ring.
control_api::Handlers core_handlers();

}  // namespace quorvex::service_host
