#include "control_api/body_budget.hpp"

namespace quorvex::control_api {

void StartBodyBudget::reserve(std::size_t bytes, std::function<void()> granted) {
    {
        std::lock_guard lock(mutex_);
        if (!waiting_.empty() || bytes > available_) {
            waiting_.emplace_back(bytes, std::move(granted));
            return;
        }
        available_ -= bytes;
    }
    granted();
}

void StartBodyBudget::release(std::size_t bytes) noexcept {
    {
        std::lock_guard lock(mutex_);
        available_ += bytes;
    }
    // One waiter at a time, each called outside the lock: a callback may
    // reserve or release again.
    for (;;) {
        std::function<void()> granted;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.empty() || waiting_.front().first > available_) return;
            available_ -= waiting_.front().first;
            granted = std::move(waiting_.front().second);
            waiting_.pop_front();
        }
        try {
            granted();
        } catch (...) {
            // The waiter could not be told; its connection ends by its timeout,
            // which gives the bytes back.
        }
    }
}

}  // namespace quorvex::control_api
