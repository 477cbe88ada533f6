/*
 * Counts the bytes of unsent log replies and refuses a reply that would pass a bound. A successful
 * hold() returns a LogReplyHold, which carries the ledger, the account and a shared pointer to the
 * snapshot; its reset() leads to release(), which undoes that one count. Snapshots are told apart
 * by address, so the hold must own its snapshot for as long as it is counted. The totals, both
 * maps and the shares change together under one mutex.
 */
#include "callers/log_reply_ledger.hpp"

#include <utility>

#include "platform/memory.hpp"

namespace quorvex::callers {

LogReplyHold::LogReplyHold(LogReplyHold&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      account_(std::move(other.account_)),
      body_(std::move(other.body_)) {}

LogReplyHold& LogReplyHold::operator=(LogReplyHold&& other) noexcept {
    if (this != &other) {
        // Gives back this object's own count first; overwriting ledger_ without it would leave
        // those bytes counted for good.
        reset();
        ledger_ = std::exchange(other.ledger_, nullptr);
        account_ = std::move(other.account_);
        body_ = std::move(other.body_);
    }
    return *this;
}

void LogReplyHold::reset() noexcept {
    // Clearing ledger_ makes a second reset() harmless. body_ is still owned here because
    // release() reads its size.
    if (ledger_ != nullptr) std::exchange(ledger_, nullptr)->release(account_, body_.get());
    body_.reset();  // outside the ledger's lock: the last owner frees the snapshot
}

std::optional<LogReplyHold> LogReplyLedger::hold(std::string_view account, std::shared_ptr<const std::string> body) {
    if (!body) return LogReplyHold();
    const std::string* key = body.get();
    const std::size_t bytes = body->size();
    std::lock_guard lock(mutex_);
    const auto snapshot = snapshots_.find(key);
    // A snapshot already counted adds nothing to the total: two replies sharing 100 bytes count
    // 100, not 200.
    const std::size_t added_total = snapshot == snapshots_.end() ? bytes : 0;
    const auto caller = callers_.find(std::string(account));
    const bool caller_holds = caller != callers_.end() && caller->second.holds.contains(key);
    const std::size_t added_caller = caller_holds ? 0 : bytes;
    shares_.set_bounds(limits_.log_reply_bytes, limits_.log_reply_bytes_per_caller);
    if (total_ + added_total > limits_.log_reply_bytes) return std::nullopt;
    // A further reply with a snapshot the caller already holds adds no bytes, so the caller's
    // bounds are not asked.
    if (added_caller != 0 && (shares_.held(account) + added_caller > limits_.log_reply_bytes_per_caller ||
                              !shares_.within_share(account, added_caller))) {
        return std::nullopt;
    }
    auto& counted = snapshots_[key];
    counted.bytes = bytes;
    ++counted.holds;
    auto& mine = callers_[std::string(account)];
    ++mine.holds[key];
    shares_.take(account, added_caller);
    total_ += added_total;
    if (total_ > peak_since_return_) peak_since_return_ = total_;
    return LogReplyHold(*this, std::string(account), std::move(body));
}

void LogReplyLedger::release(const std::string& account, const std::string* body) noexcept {
    bool return_memory = false;
    {
        std::lock_guard lock(mutex_);
        const auto snapshot = snapshots_.find(body);
        if (snapshot == snapshots_.end()) return;
        if (--snapshot->second.holds == 0) {
            total_ -= snapshot->second.bytes;
            snapshots_.erase(snapshot);
        }
        if (const auto caller = callers_.find(account); caller != callers_.end()) {
            const auto mine = caller->second.holds.find(body);
            if (mine != caller->second.holds.end() && --mine->second == 0) {
                shares_.give_back(account, body->size());
                caller->second.holds.erase(mine);
                if (caller->second.holds.empty()) callers_.erase(caller);
            }
        }
        // Memory is returned only once nothing is counted and the peak since the last return was
        // large enough; resetting the peak starts the next round.
        if (total_ == 0 && peak_since_return_ >= limits_.memory_return_log_bytes) {
            peak_since_return_ = 0;
            return_memory = true;
        }
    }
    // The snapshots themselves go with their last owners; what their copies in
    // write buffers left with the allocator goes back here.
    if (return_memory) platform::return_free_memory();
}

std::size_t LogReplyLedger::held_bytes(std::string_view account) const {
    std::lock_guard lock(mutex_);
    return shares_.held(account);
}

std::size_t LogReplyLedger::held_bytes() const {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace quorvex::callers
