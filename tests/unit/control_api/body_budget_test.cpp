/*
 * Drives a StartBodyBudget through scripted arrivals and returns of bytes, and checks who is
 * granted, in which order, and who is told that the wait has ended. Requests passes each step to
 * the budget and keeps the granted reservations by name, since holding one keeps its bytes taken
 * and dropping it lets waiting requests in. Budget joins the budget to an io_context, so a wait
 * can expire when a test runs that context. A grant may call back into Requests from inside its
 * own calls, so its mutex has to be free whenever bytes are asked for or given back.
 */
#include "control_api/body_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvex::control_api {
namespace {

using namespace std::chrono_literals;

// Long enough that no table row ever meets it.
constexpr auto kNoDeadline = std::chrono::hours(1);

// A budget of `total` bytes whose waits end after `wait_timeout`, on a context
// that runs only when a test runs it.
struct Budget {
    // Handing over an executor is what lets a request wait: the test that leaves this call out
    // sees its second request expire at once.
    Budget(std::size_t total, std::chrono::milliseconds wait_timeout, std::size_t reserve = 0)
        : limits{.start_body_budget = total,
                 .start_body_newcomer_reserve = reserve,
                 .start_budget_wait_timeout = wait_timeout} {
        budget.run_deadlines_on(deadlines.get_executor());
    }
    // Members are built in this order and destroyed in reverse, so budget can be initialized from
    // limits, and the context its deadlines run on outlives it.
    callers::Limits limits;
    boost::asio::io_context deadlines;
    StartBodyBudget budget{limits};
};

// Requests of a row, each named by its caller's letter and a number ("A2" is
// caller A's second), that arrive or give their bytes back in the row's order.
struct Step {
    enum class Kind { arrive, finish } kind;
    std::string name;
    // Stays 0 for a finish, where the reservation stored under the name decides how much comes
    // back.
    std::size_t bytes = 0;
};
Step arrive(std::string name, std::size_t bytes) { return {Step::Kind::arrive, std::move(name), bytes}; }
Step finish(std::string name) { return {Step::Kind::finish, std::move(name)}; }

// Plays a row's steps against a budget and records the order of the grants.
class Requests {
public:
    explicit Requests(StartBodyBudget& budget) : budget_(budget) {}
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;
    // The bytes given back here are granted to the requests still waiting,
    // whose calls must find this object whole.
    ~Requests() {
        // Declared outside the locked block so that the reservations are destroyed after the mutex
        // is released. Their bytes may go to a waiting request, whose callback locks the same
        // non-recursive mutex and would deadlock.
        std::map<std::string, BudgetReservation> held;
        {
            std::lock_guard lock(mutex_);
            // From here on a grant returns early and its reservation is dropped with the
            // callback's parameter, so those bytes pass on to the next waiter instead of refilling
            // held_.
            closing_ = true;
            held.swap(held_);
        }
    }

    void play(const Step& step) {
        if (step.kind == Step::Kind::finish) {
            // Outlives the lock below for the same reason as in the destructor: its bytes go back
            // on return, and the grants this sets off lock the mutex themselves.
            BudgetReservation given_back;
            {
                std::lock_guard lock(mutex_);
                // Throws std::out_of_range if the named request was never granted, so a row may
                // finish only what it holds by then. The emptied entry stays in the map.
                given_back = std::move(held_.at(step.name));
            }
            return;
        }
        // The first letter is the caller, so "A1" and "A2" count against the same share. No lock
        // is held here, because the grant or the expiry may run before reserve returns. Both
        // callbacks copy the name, as the Step can be a temporary that is gone when a waiting
        // request is answered.
        budget_.reserve(
            step.name.substr(0, 1), step.bytes,
            [this, name = step.name](BudgetReservation reservation) {
                std::lock_guard lock(mutex_);
                if (closing_) return;
                granted_.push_back(name);
                held_[name] = std::move(reservation);
            },
            [this, name = step.name] {
                std::lock_guard lock(mutex_);
                expired_.push_back(name);
            });
    }

    std::vector<std::string> granted() {
        std::lock_guard lock(mutex_);
        return granted_;
    }
    std::vector<std::string> expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    StartBodyBudget& budget_;
    std::mutex mutex_;
    std::vector<std::string> granted_;
    std::vector<std::string> expired_;
    std::map<std::string, BudgetReservation> held_;
    bool closing_ = false;
};

// Turns, traced with a total of 2: A1 and B1 fill it, then A2, A3, B2 and C1 wait. The three
// finishes let in A2, B2 and C1, one for each caller, although A3 arrived before B2 and C1.
TEST(StartBodyBudget, SharesTheRoomBetweenCallersAndServesThemInTurn) {
    struct Case {
        const char* name;
        std::size_t total;
        std::vector<Step> steps;
        std::vector<std::string> granted;  // in the order they were granted
        // With a total of 4 and a reserve of 1, A stops at 3 bytes and A4 waits, while B1 still
        // gets the last byte.
        std::size_t reserve = 0;           // for a caller that holds nothing
    };
    // Fair share, traced with a total of 4: A holds 2 and B1 waits for 3. A3 asks for 1, which
    // would fit, but with two callers the share is 4 / 2 = 2 and A already has it. Finishing A1
    // leaves 3 free, which B1 takes, and A3 gets in once A2 finishes too.
    const std::vector<Case> cases = {
        {"alone, a caller may fill the whole budget",
         4,
         {arrive("A1", 1), arrive("A2", 1), arrive("A3", 2), arrive("A4", 1)},
         {"A1", "A2", "A3"}},
        {"while another caller waits, a caller reaches no further than its fair share",
         4,
         {arrive("A1", 1), arrive("A2", 1), arrive("B1", 3), arrive("A3", 1), finish("A1")},
         {"A1", "A2", "B1"}},
        {"...and goes on once the other has been served and room comes back",
         4,
         {arrive("A1", 1), arrive("A2", 1), arrive("B1", 3), arrive("A3", 1), finish("A1"), finish("A2")},
         {"A1", "A2", "B1", "A3"}},
        {"one caller's waiting requests do not hold up another's",
         4,
         {arrive("A1", 2), arrive("A2", 2), arrive("A3", 2), arrive("A4", 2), arrive("B1", 2), finish("A1")},
         {"A1", "A2", "B1"}},
        {"a caller is let in again as its own bytes come back",
         4,
         {arrive("A1", 2), arrive("A2", 2), arrive("A3", 1), finish("A1")},
         {"A1", "A2", "A3"}},
        {"bytes that come back go to the callers in turn, not to the first to wait",
         2,
         {arrive("A1", 1), arrive("B1", 1), arrive("A2", 1), arrive("A3", 1), arrive("B2", 1), arrive("C1", 1),
          finish("A1"), finish("B1"), finish("A2")},
         {"A1", "B1", "A2", "B2", "C1"}},
        {"the caller whose turn it is waits for room rather than be overtaken",
         4,
         {arrive("A1", 2), arrive("B1", 1), arrive("C1", 2), arrive("D1", 1), finish("A1")},
         {"A1", "B1", "C1", "D1"}},
        {"alone, a caller leaves the reserve for a caller that holds nothing",
         4,
         {arrive("A1", 1), arrive("A2", 1), arrive("A3", 1), arrive("A4", 1), arrive("B1", 1)},
         {"A1", "A2", "A3", "B1"},
         1},
        {"the reserve goes to a newcomer even while the caller whose turn it is waits",
         4,
         {arrive("A1", 3), arrive("A2", 1), arrive("B1", 1), finish("A1")},
         {"A1", "B1", "A2"},
         1},
        {"every byte comes back: a request of the whole total fits again",
         4,
         {arrive("A1", 1), arrive("B1", 2), arrive("C1", 1), finish("A1"), finish("B1"), finish("C1"), arrive("D1", 4)},
         {"A1", "B1", "C1", "D1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The budget is declared before requests and so destroyed after it, which lets the
        // Requests destructor give bytes back to a live budget. Nothing runs the context here, so
        // no wait can expire and the grants have to happen within play.
        Budget budget(c.total, kNoDeadline, c.reserve);
        Requests requests(budget.budget);
        for (const Step& step : c.steps) requests.play(step);
        EXPECT_EQ(requests.granted(), c.granted);
        EXPECT_TRUE(requests.expired().empty());
    }
}

TEST(StartBodyBudget, AWaitEndsAtItsDeadlineAndIsNeverGrantedAfter) {
    Budget budget(4, 20ms);
    Requests requests(budget.budget);
    requests.play(arrive("A1", 4));
    requests.play(arrive("A2", 1));
    ASSERT_EQ(requests.granted(), std::vector<std::string>{"A1"});

    // The deadline timer's handler, whenever it comes.
    ASSERT_EQ(budget.deadlines.run_one(), 1U);
    EXPECT_EQ(requests.expired(), std::vector<std::string>{"A2"});

    requests.play(finish("A1"));
    EXPECT_EQ(requests.granted(), std::vector<std::string>{"A1"}) << "A2 has gone";
    // Its caller is not counted as waiting any more: alone, it may fill it.
    requests.play(arrive("A3", 4));
    EXPECT_EQ(requests.granted().back(), "A3");
}

TEST(StartBodyBudget, WithoutATimerForDeadlinesNobodyWaits) {
    callers::Limits limits{
        .start_body_budget = 4, .start_body_newcomer_reserve = 0, .start_budget_wait_timeout = kNoDeadline};
    // Built directly, since the Budget helper would supply an executor. A1 fits and needs no
    // timer, while B1 would have to wait and is turned away inside reserve.
    StartBodyBudget budget(limits);
    Requests requests(budget);
    requests.play(arrive("A1", 4));
    requests.play(arrive("B1", 1));
    EXPECT_EQ(requests.granted(), std::vector<std::string>{"A1"});
    EXPECT_EQ(requests.expired(), std::vector<std::string>{"B1"}) << "told at once";
}

TEST(StartBodyBudget, AGrantThatCannotBeToldGivesItsBytesBack) {
    Budget owner(2, kNoDeadline);
    StartBodyBudget& budget = owner.budget;
    // The callback owns the reservation by value, so unwinding from the throw destroys it and
    // frees both bytes. The exception must also not leave reserve, or the test would fail here.
    budget.reserve(
        "A", 2, [](BudgetReservation) { throw std::runtime_error("no memory"); }, [] {});
    std::promise<void> whole;
    budget.reserve(
        "B", 2, [&whole](BudgetReservation) { whole.set_value(); }, [] {});
    // A wait of zero only polls, so B's grant for the full 2 bytes has to be made by the time
    // reserve returns.
    EXPECT_EQ(whole.get_future().wait_for(0s), std::future_status::ready);
}

TEST(StartBodyBudget, MovedReservationsGiveBackOnce) {
    Budget owner(10, kNoDeadline);
    StartBodyBudget& budget = owner.budget;
    {
        BudgetReservation first;
        budget.reserve(
            "A", 5, [&](BudgetReservation granted) { first = std::move(granted); }, [] {});
        ASSERT_TRUE(first.held());
        BudgetReservation second = std::move(first);
        EXPECT_FALSE(first.held());  // NOLINT(bugprone-use-after-move): the point of the test
        EXPECT_TRUE(second.held());
        BudgetReservation third;
        // The 5 bytes have now passed through three objects. The first reset returns them; the
        // second reset and the destructors of all three must return nothing more.
        third = std::move(second);
        third.reset();
        third.reset();
    }
    // Declared before whole, so it is still alive when whole is destroyed at the end of the test
    // and the freed bytes can set off B's waiting callback.
    int later = 0;
    BudgetReservation whole;
    budget.reserve(
        "A", 10, [&](BudgetReservation granted) { whole = std::move(granted); }, [] {});
    EXPECT_TRUE(whole.held()) << "every byte came back";
    budget.reserve(
        "B", 1, [&](BudgetReservation) { ++later; }, [] {});
    // Had the 5 bytes been counted back twice, there would be room for 15 and B's single byte
    // would fit beside A's 10.
    EXPECT_EQ(later, 0) << "10 bytes in all, not 15";
}

}  // namespace
}  // namespace quorvex::control_api
