#pragma once

// The memory that start bodies may take while they are received, across every
// connection at once. Each body is bounded by itself; this bounds how many of
// them a crowd of clients can make the service hold. A request that finds no
// room is not refused at once: it waits its turn, and its connection is not
// read in the meantime. The room is shared between callers (accounts), so that
// the bodies one caller sends, however slowly, cannot hold up another's start:
// no caller holds more than its share, waiting requests are served in turn by
// caller, and a wait has a deadline.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

    // `total` bytes for every caller together; a request waits at most
    // `wait_timeout` for its bytes.
    StartBodyBudget(std::size_t total, Clock::duration wait_timeout);
    StartBodyBudget(const StartBodyBudget&) = delete;
    StartBodyBudget& operator=(const StartBodyBudget&) = delete;
    // Waiters still waiting are dropped without a call.
    ~StartBodyBudget();

    // Reserves `bytes` (at most the total) for `caller` and then calls
    // `granted` with them, or, if they did not come within the wait timeout,
    // `expired`: exactly one of the two, once. Either is called at once, from a
    // release that makes room (on the releasing thread), or from the budget's
    // own timer thread. Both should only post work.
    //
    // A caller holds at most its share of the total: half of it, or an equal
    // share when more than two callers hold or wait, and always at least one
    // request. Waiting requests are served one caller after the other, each
    // caller's in the order they came; the caller whose turn it is waits for
    // room rather than be overtaken by smaller requests.
    void reserve(std::string_view caller, std::size_t bytes, std::function<void(BudgetReservation)> granted,
                 std::function<void()> expired);

    // Gives back bytes that a reserve() of `caller` granted.
    void release(std::string_view caller, std::size_t bytes) noexcept;

private:
    struct Waiter {
        std::size_t bytes;
        Clock::time_point deadline;
        std::function<void(BudgetReservation)> granted;
        std::function<void()> expired;
    };
    struct CallerState {
        std::size_t held = 0;
        std::deque<Waiter> waiting;
    };
    struct Grant {
        std::string caller;
        std::size_t bytes;
        std::function<void(BudgetReservation)> granted;
    };

    // Under the lock: grants whatever the rules allow now, in turn order.
    void serve_locked(std::vector<Grant>& grants) noexcept;
    [[nodiscard]] std::size_t share_locked() const;
    void forget_if_idle_locked(std::map<std::string, CallerState, std::less<>>::iterator caller);
    // Outside the lock: a callback may reserve or release again.
    void deliver(std::vector<Grant>& grants) noexcept;
    void expire_overdue();

    const std::size_t total_;
    const Clock::duration wait_timeout_;

    std::mutex mutex_;
    std::condition_variable deadline_changed_;
    std::size_t available_;
    // Callers that hold bytes or wait; forgotten once they do neither.
    std::map<std::string, CallerState, std::less<>> callers_;
    // Callers with waiting requests, whose turn comes in this order.
    std::deque<std::string> turns_;
    // When the timer thread wakes next; a wait that ends sooner wakes it.
    Clock::time_point timer_wakes_ = Clock::time_point::max();
    bool deadlines_changed_ = false;
    bool closing_ = false;
    // Ends waits at their deadline; started with the first request. A flag
    // under the mutex tells it to end, not a stop token: a wait on a stop token
    // hung in the MinGW build under Wine.
    std::thread timer_;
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
