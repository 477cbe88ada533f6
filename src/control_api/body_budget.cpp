#include "control_api/body_budget.hpp"

#include <algorithm>

namespace quorvex::control_api {

StartBodyBudget::StartBodyBudget(const callers::Limits& limits)
    : limits_(limits), state_(std::make_shared<State>(limits)) {}

StartBodyBudget::~StartBodyBudget() {
    try {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        if (state_->timer) state_->timer->cancel();
    } catch (...) {
        // A handler still to come finds the state gone once it is: the weak
        // pointer, not the flag, is what guards it then.
    }
}

void StartBodyBudget::run_deadlines_on(const boost::asio::any_io_executor& executor) {
    std::lock_guard lock(state_->mutex);
    state_->timer.emplace(executor);
    state_->timer_at = Clock::time_point::max();
    arm_locked();
}

void StartBodyBudget::reserve(std::string_view caller, std::size_t bytes,
                              std::function<void(BudgetReservation)> granted, std::function<void()> expired) {
    std::vector<Grant> grants;
    std::function<void()> refused;
    {
        std::lock_guard lock(state_->mutex);
        State& state = *state_;
        // The total may have been set after construction (a test's, say).
        state.shares.set_bounds(limits_.start_body_budget, limits_.start_body_budget,
                                limits_.start_body_newcomer_reserve);
        const std::uint64_t id = state.next_id++;
        const auto deadline = Clock::now() + limits_.start_budget_wait_timeout;
        const auto is_this = [id](const Waiter& waiter) { return waiter.id == id; };
        // Counted as waiting from now on: a caller that waits shrinks the
        // others' shares.
        state.shares.add_waiter(caller);
        try {
            state.waiting.push(caller, Waiter{.id = id,
                                              .bytes = bytes,
                                              .deadline = deadline,
                                              .granted = std::move(granted),
                                              .expired = std::move(expired)});
            try {
                state.deadlines.emplace(deadline, std::pair(std::string(caller), id));
            } catch (...) {
                state.waiting.erase_first(caller, is_this);
                throw;
            }
        } catch (...) {
            state.shares.remove_waiter(caller);
            throw;
        }
        serve_locked(state, grants);
        const auto take_out = [&]() -> std::optional<Waiter> {
            auto waiter = state.waiting.erase_first(caller, is_this);
            if (waiter) {
                take_deadline_locked(state, deadline, id);
                state.shares.remove_waiter(caller);
            }
            return waiter;
        };
        if (state.timer) {
            try {
                arm_locked();
            } catch (...) {
                // No deadline could be set: it must not wait. What was granted
                // is still told.
                if (auto waiter = take_out()) refused = std::move(waiter->expired);
            }
        } else if (auto waiter = take_out()) {
            // Nothing could end the wait: the request is told at once.
            refused = std::move(waiter->expired);
        }
    }
    deliver(grants);
    if (refused) refused();
}

void StartBodyBudget::release(std::string_view caller, std::size_t bytes) noexcept {
    std::vector<Grant> grants;
    {
        std::lock_guard lock(state_->mutex);
        state_->shares.give_back(caller, bytes);
        serve_locked(*state_, grants);
    }
    deliver(grants);
}

void StartBodyBudget::serve_locked(State& state, std::vector<Grant>& grants) noexcept {
    for (;;) {
        std::optional<Waiter> next;
        try {
            // Room first: once a waiter is taken out, nothing may fail.
            grants.reserve(grants.size() + 1);
            next = state.waiting.pop_first([&state](std::string_view caller, const Waiter& waiter) {
                // A caller at its share waits for its own bytes to come back;
                // its turn stays where it is.
                if (!state.shares.within_share(caller, waiter.bytes)) return callers::TurnChoice::skip;
                // The caller whose turn it is waits for room; nobody overtakes it.
                if (waiter.bytes > state.shares.left_for(caller)) return callers::TurnChoice::stop;
                return callers::TurnChoice::take;
            });
        } catch (...) {
            // Out of memory: served by a later release, or told at its deadline.
            return;
        }
        if (!next) return;
        // The deadline entry names the caller without a copy of its name.
        std::string caller = take_deadline_locked(state, next->deadline, next->id).value_or(std::string());
        // A waiting caller is counted already: take() allocates nothing.
        try {
            state.shares.take(caller, next->bytes);
        } catch (...) {
        }
        state.shares.remove_waiter(caller);
        grants.push_back(Grant{std::move(caller), next->bytes, std::move(next->granted)});
    }
}

std::optional<std::string> StartBodyBudget::take_deadline_locked(State& state, Clock::time_point deadline,
                                                                 std::uint64_t id) noexcept {
    for (auto it = state.deadlines.lower_bound(deadline); it != state.deadlines.end() && it->first == deadline; ++it) {
        if (it->second.second != id) continue;
        std::optional<std::string> caller(std::move(it->second.first));
        state.deadlines.erase(it);
        return caller;
    }
    return std::nullopt;
}

void StartBodyBudget::arm_locked() {
    State& state = *state_;
    if (!state.timer || state.deadlines.empty()) return;
    const auto first = state.deadlines.begin()->first;
    if (first >= state.timer_at) return;
    // A wait set for later ends as aborted; its handler then finds nothing due.
    state.timer->expires_at(first);
    state.timer->async_wait(
        [weak = std::weak_ptr<State>(state_), this](boost::system::error_code) { on_deadline(weak, *this); });
    state.timer_at = first;  // only once set: a wait that failed is tried again by the next request
}

void StartBodyBudget::on_deadline(const std::weak_ptr<State>& weak, StartBodyBudget& budget) {
    const auto shared = weak.lock();
    if (!shared) return;
    std::vector<std::function<void()>> expired;
    std::vector<Grant> grants;
    {
        std::lock_guard lock(shared->mutex);
        State& state = *shared;
        if (state.closing) return;
        state.timer_at = Clock::time_point::max();
        const auto now = Clock::now();
        try {
            while (!state.deadlines.empty() && state.deadlines.begin()->first <= now) {
                const auto due = state.deadlines.begin();
                const std::uint64_t id = due->second.second;
                expired.reserve(expired.size() + 1);  // before the waiter is taken out
                auto waiter = state.waiting.erase_first(due->second.first,
                                                        [id](const Waiter& queued) { return queued.id == id; });
                if (waiter) expired.push_back(std::move(waiter->expired));
                state.shares.remove_waiter(due->second.first);
                state.deadlines.erase(due);
            }
        } catch (...) {
            // Out of memory: what is left is looked at on the next deadline.
        }
        // A caller whose turn it was may have gone, and let others in.
        if (!expired.empty()) serve_locked(state, grants);
        try {
            budget.arm_locked();
        } catch (...) {
            // The timer could not be set: the next request sets it.
        }
    }
    for (auto& tell : expired) {
        try {
            tell();
        } catch (...) {
            // As for a grant that could not be told.
        }
    }
    budget.deliver(grants);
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

}  // namespace quorvex::control_api
