#include "service_host/control_table.hpp"

#include "platform/service_manager.hpp"

namespace quorvex::service_host {

ControlDecision decide_control(std::uint32_t control) {
    switch (control) {
        case platform::kServiceControlStop:
            // Answered at once; the stopped report and the exit follow on another
            // thread so that the control manager never waits on a vanished handler.
            return {platform::kNoError, true};
        case platform::kServiceControlInterrogate: return {platform::kNoError, false};
        default: return {platform::kErrorCallNotImplemented, false};
    }
}

}  // namespace quorvex::service_host
