#pragma once

// Bounds the refusals that reach the audit trail. A caller the service turns
// away can ask again as fast as it likes; every refusal written would flood the
// trail, and the journal, which limits the lines of a unit per interval, would
// then drop the next line of an accepted start with the flood. Each account
// gets a few lines per interval; the rest are counted and told in one line as
// the interval ends. Pure: the clock is the caller's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callers/limits.hpp"

namespace quorvex::callers {

class RefusalCoalescer {
public:
    using Clock = std::chrono::steady_clock;

    // The refusals of one ended interval that were counted, not written.
    struct Summary {
        std::string account = {};     // empty for the shared count
        bool other_accounts = false;  // the shared count of the accounts beyond the tracked
        std::uint64_t refusals = 0;
        friend bool operator==(const Summary&, const Summary&) = default;
    };

    explicit RefusalCoalescer(AuditLimits limits) : limits_(limits) {}

    // A refusal from `account` at `now`; true when it gets a line of its own.
    // Call expire(now) first, so that an interval that is over is not extended.
    bool admit(std::string_view account, Clock::time_point now);

    // Ends every interval over by `now` and returns the counts of those that
    // counted refusals, oldest first.
    std::vector<Summary> expire(Clock::time_point now);

    // When the first interval that counts refusals ends: a summary is due then.
    [[nodiscard]] std::optional<Clock::time_point> next_summary() const;

    // Accounts with an open interval, the shared count not included.
    [[nodiscard]] std::size_t tracked() const { return accounts_.size(); }

private:
    struct Interval {
        Clock::time_point ends;
        std::size_t written = 0;
        std::uint64_t counted = 0;
    };

    bool admit_into(Interval& interval);

    AuditLimits limits_;
    std::map<std::string, Interval, std::less<>> accounts_;
    std::optional<Interval> others_;
};

}  // namespace quorvex::callers
