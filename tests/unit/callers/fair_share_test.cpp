// The fair share of a capacity between accounts, without threads: how far an
// account may go alone, beside others that hold or wait, and as they leave.

#include "callers/fair_share.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex::callers {
namespace {

// The level is the amount at which the demands together fill the capacity. A demand that wants
// more counts at the full level, a content one at what it holds or the level, whichever is less.
// With 12 to share and one holder content with 2, the other two get (12 - 2) / 2 = 5. A holder
// content with 10 is above the level, so it counts as 6 and the other gets 6. The cap per account
// then bounds the result.
TEST(FairLevel, IsTheMaxMinFairLevelOfTheDemands) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t per_account;
        std::vector<Demand> demands;
        std::size_t level;
    };
    const std::vector<Case> cases = {
        {"alone, an account may take everything", 12, 12, {{.held = 0, .wants_more = true}}, 12},
        {"two that want more split it", 12, 12, {{0, true}, {5, true}}, 6},
        {"a third arrives: the shares shrink", 12, 12, {{0, true}, {5, true}, {0, true}}, 4},
        {"a holder content with little leaves the rest to the others", 12, 12, {{2, false}, {0, true}, {0, true}}, 5},
        {"a holder content with much is counted at the level only", 12, 12, {{10, false}, {0, true}}, 6},
        {"several content holders below the level", 12, 12, {{1, false}, {2, false}, {0, true}}, 9},
        {"the cap of one account bounds the level", 12, 4, {{0, true}}, 4},
        {"nobody wants more: nobody is held back", 12, 12, {{3, false}}, 12},
        {"no room at all", 0, 12, {{0, true}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fair_level(c.capacity, c.per_account, c.demands), c.level);
    }
}

// Steps against one FairShare of 12, each with what it expects: an account
// takes (when may_take allows), gives back, starts or stops waiting.
TEST(FairShare, IsWorkConservingAndShrinksOnlyWhileOthersHoldOrWait) {
    // `amount` matters to take and give_back only, and `allowed` to take only. A take marked false
    // is checked but leaves the shares as they were.
    struct Step {
        enum class Kind { take, give_back, wait, stop_waiting } kind;
        std::string account;
        std::size_t amount = 0;
        bool allowed = true;  // take: what may_take said (and whether it was taken)
    };
    using K = Step::Kind;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string asking;
        std::size_t share;  // of `asking` after the steps
    };
    // D shows the exception to the level: A holds 3 and B and C wait, so D's share is 12 / 4 = 3,
    // yet its first take of 5 passes because it held nothing and 9 are left.
    const std::vector<Case> cases = {
        {"alone takes all", {{K::take, "A", 4}, {K::take, "A", 4}, {K::take, "A", 4}}, "A", 12},
        {"alone, nothing more than the capacity", {{K::take, "A", 12}, {K::take, "A", 1, false}}, "A", 12},
        {"two accounts split: one waits, the other stops at half",
         {{K::take, "A", 4}, {K::wait, "B"}, {K::take, "A", 2}, {K::take, "A", 1, false}},
         "A",
         6},
        {"a third arrives and the shares shrink",
         {{K::take, "A", 2}, {K::wait, "B"}, {K::wait, "C"}, {K::take, "A", 2}, {K::take, "A", 1, false}},
         "A",
         4},
        {"an account that holds nothing gets one, whatever its share",
         {{K::take, "A", 3}, {K::wait, "B"}, {K::wait, "C"}, {K::take, "D", 5}},
         "D",
         3},
        {"a holder that stopped wanting leaves room to the others", {{K::take, "A", 2}, {K::take, "B", 2}}, "B", 10},
        {"a leaving account gives back: alone again, all of it",
         {{K::take, "A", 6}, {K::wait, "B"}, {K::take, "A", 1, false}, {K::stop_waiting, "B"}, {K::take, "A", 6}},
         "A",
         12},
        {"given back, the bytes fit again", {{K::take, "A", 12}, {K::give_back, "A", 12}, {K::take, "B", 12}}, "B", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, so no holder or waiter carries over into the next.
        FairShare shares(12, 12);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.account);
            switch (step.kind) {
                case K::take:
                    // Later steps build on what this one leaves held, so a wrong answer ends the
                    // test here instead of failing again further on.
                    ASSERT_EQ(shares.may_take(step.account, step.amount), step.allowed);
                    if (step.allowed) shares.take(step.account, step.amount);
                    break;
                case K::give_back: shares.give_back(step.account, step.amount); break;
                case K::wait: shares.add_waiter(step.account); break;
                case K::stop_waiting: shares.remove_waiter(step.account); break;
            }
        }
        // The asking account counts as wanting more even when it is not waiting: with A and B
        // holding 2 each, B's share is 12 - 2 = 10.
        EXPECT_EQ(shares.share(c.asking), c.share);
    }
}

// The third argument keeps 2 of the 10 from accounts that already hold something. A holds 8 and
// finds 0 of the remaining 2 open to it, while B, holding nothing, may take both.
TEST(FairShare, TheReserveIsLeftForAnAccountThatHoldsNothing) {
    FairShare shares(10, 10, 2);
    EXPECT_EQ(shares.left_for("A"), 10U) << "nobody holds: all of it";
    shares.take("A", 8);
    EXPECT_EQ(shares.left_for("A"), 0U) << "alone, all but the reserve";
    EXPECT_FALSE(shares.may_take("A", 1));
    EXPECT_EQ(shares.left_for("B"), 2U);
    EXPECT_TRUE(shares.may_take("B", 2));
    shares.take("B", 1);
    // Holding nothing opens the reserve to C but adds no room: 10 - 8 - 1 leaves 1.
    EXPECT_FALSE(shares.may_take("C", 2)) << "what is left is less than it asks";
    EXPECT_TRUE(shares.may_take("C", 1));
}

TEST(FairShare, ForgetsAnAccountThatNeitherHoldsNorWaits) {
    FairShare shares(10, 10);
    shares.take("A", 3);
    // A waiter is an account of its own though it holds nothing, hence the count of 2.
    shares.add_waiter("B");
    EXPECT_EQ(shares.accounts(), 2U);
    shares.remove_waiter("B");
    // Only the 3 held are given back, so the use ends at 0 and what is left does not rise above
    // the capacity.
    shares.give_back("A", 5);  // more than it holds: what it holds comes back
    EXPECT_EQ(shares.accounts(), 0U);
    EXPECT_EQ(shares.used(), 0U);
    EXPECT_EQ(shares.left(), 10U);
}

TEST(FairShare, TheLargestHolderIsChosenAmongThoseThatMayGive) {
    FairShare shares(10, 10);
    shares.take("A", 5);
    shares.take("B", 3);
    shares.take("C", 1);
    EXPECT_EQ(*shares.largest_holder([](const std::string&) { return true; }), "A");
    EXPECT_EQ(*shares.largest_holder([](const std::string& name) { return name != "A"; }), "B");
    // The answer is a pointer to the name, null when the filter turns down every holder, so it
    // needs a check before it is dereferenced wherever the filter may do that.
    EXPECT_EQ(shares.largest_holder([](const std::string&) { return false; }), nullptr);
}

}  // namespace
}  // namespace quorvex::callers
