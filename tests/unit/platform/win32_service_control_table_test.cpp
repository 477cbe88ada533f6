// The control table of the Windows service, over every control code the
// service control manager can send.

#include "platform/win32/service_control_table.hpp"

#include <gtest/gtest.h>

namespace quorvex::platform::win32 {
namespace {

// Stop stops, Interrogate is answered, and everything else is not implemented.
TEST(Win32ServiceControlTable, WholeTable) {
    for (std::uint32_t control = 0; control <= 255; ++control) {
        SCOPED_TRACE(control);
        const ControlDecision decision = decide_control(control);
        if (control == 1) {  // SERVICE_CONTROL_STOP
            EXPECT_EQ(decision.result, 0U);
            EXPECT_TRUE(decision.stop);
        } else if (control == 4) {  // SERVICE_CONTROL_INTERROGATE
            EXPECT_EQ(decision.result, 0U);
            EXPECT_FALSE(decision.stop);
        } else {
            EXPECT_EQ(decision.result, 120U);  // ERROR_CALL_NOT_IMPLEMENTED
            EXPECT_FALSE(decision.stop);
        }
    }
}

}  // namespace
}  // namespace quorvex::platform::win32
