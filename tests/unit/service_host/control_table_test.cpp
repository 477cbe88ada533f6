#include "service_host/control_table.hpp"

#include <gtest/gtest.h>

namespace quorvex::service_host {
namespace {

// Every control code the control manager can send: Stop stops, Interrogate is
// answered, and everything else is not implemented.
TEST(DecideControl, WholeTable) {
    for (std::uint32_t control = 0; control <= 255; ++control) {
        const ControlDecision decision = decide_control(control);
        if (control == 1) {
            EXPECT_EQ(decision.result, 0U);
            EXPECT_TRUE(decision.stop);
        } else if (control == 4) {
            EXPECT_EQ(decision.result, 0U);
            EXPECT_FALSE(decision.stop);
        } else {
            EXPECT_EQ(decision.result, 120U) << control;
            EXPECT_FALSE(decision.stop) << control;
        }
    }
}

}  // namespace
}  // namespace quorvex::service_host
