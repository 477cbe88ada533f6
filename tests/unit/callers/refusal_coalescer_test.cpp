// The bound on refusals in the audit trail, with the clock in the test's hands:
// which refusals get a line, and which are told as a count when their
// account's interval ends.

#include "callers/refusal_coalescer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::callers {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalCoalescer::Clock;
using Summary = RefusalCoalescer::Summary;

const Clock::time_point kStart{};

// One step of a row: a refusal from `account` at `at` (then `written` says
// whether it gets a line), or, with no account, an expiry at `at` that must
// end with `summaries`.
struct Step {
    std::chrono::milliseconds at;
    const char* account = nullptr;
    bool written = false;
    std::vector<Summary> summaries = {};
};

Step refusal(std::chrono::milliseconds at, const char* account, bool written) {
    return {.at = at, .account = account, .written = written};
}
Step expiry(std::chrono::milliseconds at, std::vector<Summary> summaries) {
    return {.at = at, .summaries = std::move(summaries)};
}
Summary counted(const char* account, std::uint64_t refusals) { return {.account = account, .refusals = refusals}; }
Summary others(std::uint64_t refusals) { return {.other_accounts = true, .refusals = refusals}; }

TEST(RefusalCoalescer, EachAccountGetsAFewLinesPerIntervalAndACountAtItsEnd) {
    const AuditLimits limits{.refusals_per_interval = 2, .interval = 10s, .tracked_accounts = 2};
    const struct {
        const char* name;
        std::vector<Step> steps;
    } rows[] = {
        {"within the bound, nothing is counted", {refusal(0ms, "a", true), refusal(1ms, "a", true), expiry(10s, {})}},
        {"past the bound, counted and told once the interval ends",
         {refusal(0ms, "a", true), refusal(1ms, "a", true), refusal(2ms, "a", false), refusal(3ms, "a", false),
          expiry(9999ms, {}), expiry(10s, {counted("a", 2)}), expiry(20s, {})}},
        {"accounts are bounded apart",
         {refusal(0ms, "a", true), refusal(0ms, "a", true), refusal(0ms, "a", false), refusal(1ms, "b", true),
          refusal(1ms, "b", true), refusal(1ms, "b", false), refusal(1ms, "b", false),
          expiry(10001ms, {counted("a", 1), counted("b", 2)})}},
        {"an interval starts with an account's first refusal",
         {refusal(0ms, "a", true), refusal(0ms, "a", true), refusal(5s, "b", true), refusal(5s, "b", true),
          refusal(5s, "b", false), refusal(9s, "a", false), expiry(10s, {counted("a", 1)}), refusal(11s, "a", true),
          expiry(15s, {counted("b", 1)})}},
        {"after the end, a new interval writes again",
         {refusal(0ms, "a", true), refusal(0ms, "a", true), refusal(0ms, "a", false), expiry(10s, {counted("a", 1)}),
          refusal(10s, "a", true), refusal(10s, "a", true), refusal(10s, "a", false)}},
        {"accounts past the tracked share one count",
         {refusal(0ms, "a", true), refusal(0ms, "b", true), refusal(0ms, "c", true), refusal(0ms, "d", true),
          refusal(0ms, "e", false), refusal(0ms, "c", false), refusal(0ms, "a", true), refusal(0ms, "a", false),
          expiry(10s, {counted("a", 1), others(2)})}},
        {"an ended interval frees its account's place",
         {refusal(0ms, "a", true), refusal(0ms, "b", true), expiry(10s, {}), refusal(10s, "c", true),
          refusal(10s, "c", true), refusal(10s, "c", false), expiry(20s, {counted("c", 1)})}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RefusalCoalescer coalescer(limits);
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            const auto now = kStart + step.at;
            if (step.account == nullptr) {
                EXPECT_EQ(coalescer.expire(now), step.summaries);
            } else {
                EXPECT_EQ(coalescer.admit(step.account, now), step.written);
            }
        }
    }
}

TEST(RefusalCoalescer, TheNextSummaryIsDueWhenTheFirstCountingIntervalEnds) {
    RefusalCoalescer coalescer({.refusals_per_interval = 1, .interval = 10s, .tracked_accounts = 8});
    EXPECT_EQ(coalescer.next_summary(), std::nullopt);
    coalescer.admit("a", kStart);
    EXPECT_EQ(coalescer.next_summary(), std::nullopt);  // nothing counted: no summary due
    coalescer.admit("b", kStart + 3s);
    coalescer.admit("b", kStart + 4s);
    EXPECT_EQ(coalescer.next_summary(), kStart + 13s);
    coalescer.admit("a", kStart + 5s);
    EXPECT_EQ(coalescer.next_summary(), kStart + 10s);  // a's interval, counting now, ends first
}

// A flood from many accounts: every refusal is written or counted, and each
// interval writes no more than the bound allows, whatever the accounts.
TEST(RefusalCoalescer, AFloodFromManyAccountsWritesABoundedNumberOfLines) {
    const AuditLimits limits{};  // the service's own
    RefusalCoalescer coalescer(limits);
    const std::uint64_t floods = 50'000;
    std::uint64_t written = 0;
    std::uint64_t summaries = 0;
    std::uint64_t counted = 0;
    const auto tally = [&](const std::vector<Summary>& ended) {
        summaries += ended.size();
        for (const Summary& summary : ended) counted += summary.refusals;
    };
    // 50,000 refusals from 1,000 accounts in turn over 100 s: ten intervals.
    for (std::uint64_t i = 0; i < floods; ++i) {
        const auto now = kStart + std::chrono::milliseconds(i * 2);
        tally(coalescer.expire(now));
        if (coalescer.admit("uid " + std::to_string(i % 1000), now)) ++written;
        EXPECT_LE(coalescer.tracked(), limits.tracked_accounts);
    }
    tally(coalescer.expire(kStart + 1h));
    EXPECT_EQ(written + counted, floods);
    const std::uint64_t intervals = 10;
    EXPECT_LE(written + summaries, intervals * (limits.tracked_accounts + 1) * (limits.refusals_per_interval + 1));
}

}  // namespace
}  // namespace quorvex::callers
