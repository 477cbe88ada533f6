#pragma once

// What the service does for each control request of the control manager. Pure, so
// that the whole table can be checked without a control manager.

#include <cstdint>

namespace quorvex::service_host {

struct ControlDecision {
    std::uint32_t result = 0;  // what the handler answers
    bool stop = false;         // whether the service then stops
};

ControlDecision decide_control(std::uint32_t control);

}  // namespace quorvex::service_host
