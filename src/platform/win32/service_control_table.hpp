#pragma once

// What the service answers to each control of the Windows service control
// manager. Pure, so that the whole table can be checked without a manager.

#include <cstdint>

namespace quorvex::platform::win32 {

struct ControlDecision {
    std::uint32_t result = 0;  // what the handler answers
    bool stop = false;         // whether the service then stops
};

// Stop is answered NO_ERROR and stops; Interrogate is answered NO_ERROR (the
// manager keeps the last reported status); every other control, shutdown and
// pause among them, is answered ERROR_CALL_NOT_IMPLEMENTED.
ControlDecision decide_control(std::uint32_t control);

}  // namespace quorvex::platform::win32
