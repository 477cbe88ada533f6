#pragma once

// The memory that start bodies may take while they are received, across every
// connection at once. Each body is bounded by itself; this bounds how many of
// them a crowd of clients can make the service hold. A request that finds the
// budget spent is not refused: it waits its turn, and its connection is not
// read in the meantime.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace quorvex::control_api {

class StartBodyBudget {
public:
    explicit StartBodyBudget(std::size_t total) : available_(total) {}
    StartBodyBudget(const StartBodyBudget&) = delete;
    StartBodyBudget& operator=(const StartBodyBudget&) = delete;

    // Reserves `bytes` (at most the total) and then calls `granted`: at once, or
    // from the release() that makes room, on the releasing thread. Requests are
    // served in the order they came. `granted` should only post work.
    void reserve(std::size_t bytes, std::function<void()> granted);

    // Gives back bytes that a reserve() granted.
    void release(std::size_t bytes) noexcept;

private:
    std::mutex mutex_;
    std::size_t available_;
    std::deque<std::pair<std::size_t, std::function<void()>>> waiting_;
};

// What one request holds of the budget; gives it back when it goes.
class BudgetReservation {
public:
    BudgetReservation() = default;
    BudgetReservation(StartBodyBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
    BudgetReservation(BudgetReservation&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    BudgetReservation& operator=(BudgetReservation&& other) noexcept {
        if (this != &other) {
            reset();
            budget_ = std::exchange(other.budget_, nullptr);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    ~BudgetReservation() { reset(); }

    void reset() noexcept {
        if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(bytes_);
    }
    [[nodiscard]] bool held() const { return budget_ != nullptr; }

private:
    StartBodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace quorvex::control_api
