#include "control_api/body_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex::control_api {
namespace {

TEST(StartBodyBudget, GrantsInArrivalOrderAsRoomComesBack) {
    StartBodyBudget budget(10);
    std::vector<std::string> granted;
    std::vector<BudgetReservation> held;
    const auto request = [&](const std::string& name, std::size_t bytes) {
        budget.reserve(bytes, [&, name, bytes] {
            granted.push_back(name);
            held.emplace_back(budget, bytes);
        });
    };

    request("a", 6);
    request("b", 4);
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "b"})) << "both fit";
    request("c", 7);
    request("d", 1);
    EXPECT_EQ(granted.size(), 2U) << "nothing left; and d, though it would fit later, waits behind c";

    held[1].reset();  // b's 4 bytes: c needs 7
    EXPECT_EQ(granted.size(), 2U);
    held[0].reset();  // a's 6 more: c and then d fit
    EXPECT_EQ(granted, (std::vector<std::string>{"a", "b", "c", "d"}));

    // A reservation given back twice counts once.
    held[2].reset();
    held[2].reset();
    held[3].reset();
    bool whole = false;
    budget.reserve(10, [&] { whole = true; });
    EXPECT_TRUE(whole) << "every byte came back";
}

TEST(StartBodyBudget, MovedReservationsGiveBackOnce) {
    StartBodyBudget budget(5);
    {
        BudgetReservation first;
        budget.reserve(5, [&] { first = BudgetReservation(budget, 5); });
        ASSERT_TRUE(first.held());
        BudgetReservation second = std::move(first);
        EXPECT_FALSE(first.held());  // NOLINT(bugprone-use-after-move): the point of the test
        EXPECT_TRUE(second.held());
        BudgetReservation third;
        third = std::move(second);
    }
    int grants = 0;
    budget.reserve(5, [&] { ++grants; });
    budget.reserve(1, [&] { ++grants; });
    EXPECT_EQ(grants, 1) << "5 bytes in all, not 10";
}

}  // namespace
}  // namespace quorvex::control_api
