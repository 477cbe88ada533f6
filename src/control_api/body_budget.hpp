#pragma once

// The memory that start bodies may take while they are received, across every
// connection at once. Each body is bounded by itself; this bounds how many of
// them a crowd of clients can make the service hold. A request that finds no
// room is not refused at once: it waits its turn, and its connection is not
// read in the meantime. The room is shared between callers (accounts) without
// waste: a caller alone may fill it but for one body's room kept for a caller
// that holds none, and while others wait each reaches no further than its fair
// share, so that the bodies one caller sends, however slowly, cannot hold up
// another's start. Waiting requests are served in turn
// by caller, and a wait has a deadline.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "callers/fair_share.hpp"
#include "callers/limits.hpp"
#include "callers/turn_queue.hpp"

namespace quorvex::control_api {

class StartBodyBudget;

// What one request holds of the budget; gives it back when it goes.
class BudgetReservation {
public:
    BudgetReservation() = default;
    BudgetReservation(StartBodyBudget& budget, std::string caller, std::size_t bytes)
        : budget_(&budget), caller_(std::move(caller)), bytes_(bytes) {}
    BudgetReservation(BudgetReservation&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), caller_(std::move(other.caller_)), bytes_(other.bytes_) {}
    BudgetReservation& operator=(BudgetReservation&& other) noexcept {
        if (this != &other) {
            reset();
            budget_ = std::exchange(other.budget_, nullptr);
            caller_ = std::move(other.caller_);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    ~BudgetReservation() { reset(); }

    void reset() noexcept;
    // Gives back all but `bytes` (when it holds more).
    void keep_only(std::size_t bytes) noexcept;
    [[nodiscard]] bool held() const { return budget_ != nullptr; }

private:
    StartBodyBudget* budget_ = nullptr;
    std::string caller_;
    std::size_t bytes_ = 0;
};

class StartBodyBudget {
public:
    using Clock = std::chrono::steady_clock;

    // Reads the total (start_body_budget) and the wait timeout
    // (start_budget_wait_timeout) from `limits` at every request.
    explicit StartBodyBudget(const callers::Limits& limits);
    StartBodyBudget(const StartBodyBudget&) = delete;
    StartBodyBudget& operator=(const StartBodyBudget&) = delete;
    // Waiters still waiting are dropped without a call. The executor's threads
    // must no longer run when the budget goes.
    ~StartBodyBudget();

    // The executor whose timer ends waits at their deadline; set once, before
    // the first request. Without one nobody waits: a request that finds no
    // room is told so at once, since a wait without a deadline is none to allow.
    void run_deadlines_on(const boost::asio::any_io_executor& executor);

    // Reserves `bytes` (at most the total) for `caller` and then calls
    // `granted` with them, or, if they did not come within the wait timeout,
    // `expired`: exactly one of the two, once. Either is called at once, from a
    // release that makes room (on the releasing thread), or from the deadline
    // timer's handler. Both should only post work.
    //
    // A caller alone may hold the whole total but the newcomers' reserve
    // (start_body_newcomer_reserve); while other callers hold or wait, it
    // reaches at most its max-min fair share (callers::FairShare), and always
    // one request. Waiting requests are served one caller after the
    // other, each caller's in the order they came; the caller whose turn it is
    // waits for room rather than be overtaken by smaller requests.
    void reserve(std::string_view caller, std::size_t bytes, std::function<void(BudgetReservation)> granted,
                 std::function<void()> expired);

    // Gives back bytes that a reserve() of `caller` granted.
    void release(std::string_view caller, std::size_t bytes) noexcept;

private:
    struct Waiter {
        std::uint64_t id = 0;
        std::size_t bytes = 0;
        Clock::time_point deadline;
        std::function<void(BudgetReservation)> granted;
        std::function<void()> expired;
    };
    struct Grant {
        std::string caller;
        std::size_t bytes;
        std::function<void(BudgetReservation)> granted;
    };
    // What the deadline timer's handler reaches through a weak pointer: a
    // handler that runs after the budget has gone finds nothing.
    struct State {
        explicit State(const callers::Limits& limits) : shares(limits.start_body_budget, limits.start_body_budget) {}
        std::mutex mutex;
        callers::FairShare shares;
        callers::TurnQueue<Waiter> waiting;
        // Every waiter's deadline, to its caller and id: the first ends first.
        std::multimap<Clock::time_point, std::pair<std::string, std::uint64_t>> deadlines;
        std::optional<boost::asio::steady_timer> timer;
        // When the timer is set to go off; max when it waits for nothing.
        Clock::time_point timer_at = Clock::time_point::max();
        std::uint64_t next_id = 1;
        bool closing = false;
    };

    // Under the lock: grants whatever the rules allow now, in turn order.
    static void serve_locked(State& state, std::vector<Grant>& grants) noexcept;
    // Under the lock: takes a waiter's deadline out; its caller, or nothing
    // when it has none (it has been served or has expired).
    static std::optional<std::string> take_deadline_locked(State& state, Clock::time_point deadline,
                                                           std::uint64_t id) noexcept;
    // Under the lock: sets the timer for the first deadline, if sooner.
    void arm_locked();
    // Outside the lock: a callback may reserve or release again.
    void deliver(std::vector<Grant>& grants) noexcept;
    // The timer's handler: ends the waits that are overdue.
    static void on_deadline(const std::weak_ptr<State>& weak, StartBodyBudget& budget);

    const callers::Limits& limits_;
    std::shared_ptr<State> state_;
};

inline void BudgetReservation::reset() noexcept {
    if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(caller_, bytes_);
}

inline void BudgetReservation::keep_only(std::size_t bytes) noexcept {
    if (budget_ == nullptr || bytes >= bytes_) return;
    budget_->release(caller_, bytes_ - bytes);
    bytes_ = bytes;
}

}  // namespace quorvex::control_api
