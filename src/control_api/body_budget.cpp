#include "control_api/body_budget.hpp"

#include <algorithm>

namespace quorvex::control_api {

StartBodyBudget::StartBodyBudget(std::size_t total, Clock::duration wait_timeout)
    : total_(total), wait_timeout_(wait_timeout), available_(total) {}

StartBodyBudget::~StartBodyBudget() {
    if (!timer_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    deadline_changed_.notify_all();
    timer_.join();
}

void StartBodyBudget::reserve(std::string_view caller, std::size_t bytes,
                              std::function<void(BudgetReservation)> granted, std::function<void()> expired) {
    std::vector<Grant> grants;
    {
        std::lock_guard lock(mutex_);
        // First, so that no request ever waits without its deadline.
        if (!timer_.joinable()) timer_ = std::thread([this] { expire_overdue(); });
        auto state = callers_.find(caller);
        if (state == callers_.end()) state = callers_.emplace(std::string(caller), CallerState{}).first;
        const auto deadline = Clock::now() + wait_timeout_;
        try {
            // A turn first: a turn without a waiter is dropped when it comes,
            // a waiter without a turn would never be served.
            if (state->second.waiting.empty()) turns_.emplace_back(caller);
            state->second.waiting.push_back(Waiter{bytes, deadline, std::move(granted), std::move(expired)});
        } catch (...) {
            forget_if_idle_locked(state);
            throw;
        }
        serve_locked(grants);
        if (!state->second.waiting.empty() && deadline < timer_wakes_) {
            deadlines_changed_ = true;
            deadline_changed_.notify_one();
        }
    }
    deliver(grants);
}

void StartBodyBudget::release(std::string_view caller, std::size_t bytes) noexcept {
    std::vector<Grant> grants;
    {
        std::lock_guard lock(mutex_);
        available_ = std::min(total_, available_ + bytes);
        if (const auto state = callers_.find(caller); state != callers_.end()) {
            state->second.held -= std::min(bytes, state->second.held);
            forget_if_idle_locked(state);
        }
        serve_locked(grants);
    }
    deliver(grants);
}

std::size_t StartBodyBudget::share_locked() const { return total_ / std::max<std::size_t>(2, callers_.size()); }

void StartBodyBudget::serve_locked(std::vector<Grant>& grants) noexcept {
    for (bool granted_one = true; granted_one;) {
        granted_one = false;
        for (auto turn = turns_.begin(); turn != turns_.end();) {
            const auto state = callers_.find(*turn);
            if (state == callers_.end() || state->second.waiting.empty()) {
                turn = turns_.erase(turn);
                continue;
            }
            CallerState& caller = state->second;
            Waiter& next = caller.waiting.front();
            // A caller at its share waits for its own bytes to come back; its
            // turn stays where it is.
            if (caller.held != 0 && caller.held + next.bytes > share_locked()) {
                ++turn;
                continue;
            }
            // The caller whose turn it is waits for room; nobody overtakes it.
            if (next.bytes > available_) return;

            try {
                // Room first: once the callback has moved, nothing may fail.
                grants.reserve(grants.size() + 1);
                grants.push_back(Grant{state->first, next.bytes, std::move(next.granted)});
            } catch (...) {
                // Out of memory: served by a later release, or told at its
                // deadline.
                return;
            }
            available_ -= next.bytes;
            caller.held += next.bytes;
            caller.waiting.pop_front();
            // Served: its next request, if any, waits until every other caller
            // has had a turn. A rotation, not an erase and a push: nothing to
            // allocate once the bytes are counted.
            if (caller.waiting.empty()) {
                turns_.erase(turn);
            } else {
                std::rotate(turn, turn + 1, turns_.end());
            }
            granted_one = true;
            break;
        }
    }
}

void StartBodyBudget::forget_if_idle_locked(std::map<std::string, CallerState, std::less<>>::iterator caller) {
    if (caller->second.held == 0 && caller->second.waiting.empty()) callers_.erase(caller);
}

void StartBodyBudget::deliver(std::vector<Grant>& grants) noexcept {
    for (Grant& grant : grants) {
        try {
            // The reservation gives the bytes back if the call fails.
            grant.granted(BudgetReservation(*this, std::move(grant.caller), grant.bytes));
        } catch (...) {
            // The waiter could not be told: its connection ends by its own
            // deadlines.
        }
    }
}

void StartBodyBudget::expire_overdue() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        std::vector<std::function<void()>> expired;
        std::vector<Grant> grants;
        auto next = Clock::time_point::max();
        try {
            const auto now = Clock::now();
            for (auto state = callers_.begin(); state != callers_.end();) {
                auto& waiting = state->second.waiting;
                for (auto waiter = waiting.begin(); waiter != waiting.end();) {
                    if (waiter->deadline > now) {
                        next = std::min(next, waiter->deadline);
                        ++waiter;
                        continue;
                    }
                    expired.push_back(std::move(waiter->expired));
                    waiter = waiting.erase(waiter);
                }
                forget_if_idle_locked(state++);
            }
        } catch (...) {
            // Out of memory: looked at again a little later.
            next = std::min(next, Clock::now() + wait_timeout_);
        }
        // A caller whose turn it was may have gone, and let others in.
        if (!expired.empty()) serve_locked(grants);
        if (!expired.empty() || !grants.empty()) {
            lock.unlock();
            for (auto& tell : expired) {
                try {
                    tell();
                } catch (...) {
                    // As for a grant that could not be told.
                }
            }
            deliver(grants);
            lock.lock();
            continue;
        }
        timer_wakes_ = next;
        deadlines_changed_ = false;
        const auto changed = [this] { return deadlines_changed_ || closing_; };
        // No wait at all: a time point this far off overflows the system's own.
        if (next == Clock::time_point::max()) {
            deadline_changed_.wait(lock, changed);
        } else {
            deadline_changed_.wait_until(lock, next, changed);
        }
        timer_wakes_ = Clock::time_point::max();
    }
}

}  // namespace quorvex::control_api
