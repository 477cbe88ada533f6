#pragma once

// The bytes of `logs` replies that are not sent yet, per caller and in total.
// A reply holds its snapshot of the log ring until its last byte has left; a
// slow reader of a ring that keeps changing would otherwise make the service
// keep one snapshot (up to 6.4 MiB) per reply. A snapshot that several replies
// share counts once in the total, and once for each caller holding it. Past
// the bound of one caller, a caller holding replies reaches at most its
// max-min fair share of the total (FairShare) while others hold; a
// caller that holds nothing gets one reply as long as the total has room.
//
// Touched from every connection's strand: one mutex guards it; a snapshot is
// never freed under it (its last owner hands the allocator's memory back).

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "callers/fair_share.hpp"
#include "callers/limits.hpp"

namespace quorvex::callers {

// The text of the 503 that a `logs` request gets past the bounds.
inline constexpr std::string_view kLogRepliesBusy =
    "Too many log replies are still being sent; try again when yours have been read";

class LogReplyLedger;

// One reply's hold on its snapshot: counted while it lives.
class LogReplyHold {
public:
    LogReplyHold() = default;
    LogReplyHold(LogReplyHold&& other) noexcept;
    LogReplyHold& operator=(LogReplyHold&& other) noexcept;
    LogReplyHold(const LogReplyHold&) = delete;
    LogReplyHold& operator=(const LogReplyHold&) = delete;
    ~LogReplyHold() { reset(); }

    void reset() noexcept;
    [[nodiscard]] bool held() const { return ledger_ != nullptr; }

private:
    friend class LogReplyLedger;
    LogReplyHold(LogReplyLedger& ledger, std::string account, std::shared_ptr<const std::string> body)
        : ledger_(&ledger), account_(std::move(account)), body_(std::move(body)) {}

    LogReplyLedger* ledger_ = nullptr;
    std::string account_;
    std::shared_ptr<const std::string> body_;  // keeps the snapshot's address its own while counted
};

class LogReplyLedger {
public:
    // Reads the bounds from `limits` at every hold.
    explicit LogReplyLedger(const Limits& limits)
        : limits_(limits), shares_(limits.log_reply_bytes, limits.log_reply_bytes_per_caller) {}
    LogReplyLedger(const LogReplyLedger&) = delete;
    LogReplyLedger& operator=(const LogReplyLedger&) = delete;

    // Counts `body` for a reply to `account`; nothing when it would pass the
    // caller's bound or the total (then the reply is refused, see docs/api.md).
    std::optional<LogReplyHold> hold(std::string_view account, std::shared_ptr<const std::string> body);

    // Bytes counted now, of one caller or in total.
    [[nodiscard]] std::size_t held_bytes(std::string_view account) const;
    [[nodiscard]] std::size_t held_bytes() const;

private:
    friend class LogReplyHold;
    void release(const std::string& account, const std::string* body) noexcept;

    struct Snapshot {
        std::size_t bytes = 0;
        std::size_t holds = 0;
    };
    struct CallerHolds {
        std::unordered_map<const std::string*, std::size_t> holds;  // per snapshot
    };

    const Limits& limits_;
    // Each caller's bytes, a snapshot counted once per caller holding it.
    FairShare shares_;
    mutable std::mutex mutex_;
    std::unordered_map<const std::string*, Snapshot> snapshots_;
    std::unordered_map<std::string, CallerHolds> callers_;
    std::size_t total_ = 0;
    std::size_t peak_since_return_ = 0;
};

}  // namespace quorvex::callers
