// The control table of the Windows service: Stop and Interrogate only.

#include "platform/win32/service_control_table.hpp"

#include <windows.h>

namespace quorvex::platform::win32 {

ControlDecision decide_control(std::uint32_t control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            // Answered at once; the stopped report and the exit follow on another
            // thread so that the manager never waits on a vanished handler.
            return {.result = NO_ERROR, .stop = true};
        case SERVICE_CONTROL_INTERROGATE: return {.result = NO_ERROR};
        default: return {.result = ERROR_CALL_NOT_IMPLEMENTED};
    }
}

}  // namespace quorvex::platform::win32
