// The audit trail object: what it hands its sink, the refusals it counts
// instead, and the timer that tells a count once nothing else would.

#include "callers/audit_trail.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace quorvex::callers {
namespace {

using namespace std::chrono_literals;

// Only against a hang: no outcome here depends on time.
constexpr auto kPatience = 60s;

class Recorded {
public:
    AuditTrail::Sink sink() {
        return [this](const platform::AuditEntry& entry) {
            std::lock_guard lock(mutex_);
            events_.push_back(entry.event);
            if (entry.event == platform::AuditEvent::refusals_coalesced) {
                counted_ += std::stoull(std::string(entry.fields[8].value));
            }
        };
    }
    std::size_t count(platform::AuditEvent event) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event));
    }
    std::uint64_t counted() const {
        std::lock_guard lock(mutex_);
        return counted_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<platform::AuditEvent> events_;
    std::uint64_t counted_ = 0;
};

AuditEvent event_from(AuditKind kind, const std::string& account) {
    return AuditEvent{.kind = kind, .caller = account, .account = account};
}

TEST(AuditTrail, RefusalsPastTheBoundAreCountedAndTheRestAlwaysWritten) {
    boost::asio::io_context runtime;
    Recorded recorded;
    // An interval longer than the test: nothing is told by the timer here.
    AuditTrail trail(runtime, {.refusals_per_interval = 3, .interval = 1h, .tracked_accounts = 4}, recorded.sink());
    const struct {
        AuditKind kind;
        platform::AuditEvent event;
        std::size_t written;
    } rows[] = {
        {AuditKind::start_accepted, platform::AuditEvent::start_accepted, 100},
        {AuditKind::stop, platform::AuditEvent::stop, 100},
        {AuditKind::start_refused, platform::AuditEvent::start_refused, 3},
        {AuditKind::caller_refused, platform::AuditEvent::caller_refused, 3},
    };
    for (const auto& row : rows) {
        for (int i = 0; i < 100; ++i) {
            // Each kind from an account of its own, so that the refusals' bounds do not meet.
            trail.record(event_from(row.kind, "uid " + std::to_string(static_cast<int>(row.kind))));
        }
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.kind));
        EXPECT_EQ(recorded.count(row.event), row.written);
    }
    EXPECT_EQ(recorded.count(platform::AuditEvent::refusals_coalesced), 0U);
}

// With an interval far shorter than the wait, the timer tells every count:
// each refusal is written or counted, however the intervals fell.
TEST(AuditTrail, TheTimerTellsTheCountWhenNoFurtherRefusalComes) {
    boost::asio::io_context runtime;
    Recorded recorded;
    AuditTrail trail(runtime, {.refusals_per_interval = 2, .interval = 1ms, .tracked_accounts = 4}, recorded.sink());
    const std::uint64_t refusals = 200;
    for (std::uint64_t i = 0; i < refusals; ++i) trail.record(event_from(AuditKind::caller_refused, "uid 7"));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (recorded.count(platform::AuditEvent::caller_refused) + recorded.counted() < refusals &&
           std::chrono::steady_clock::now() < deadline) {
        runtime.run_one_for(1s);
    }
    EXPECT_EQ(recorded.count(platform::AuditEvent::caller_refused) + recorded.counted(), refusals);
    EXPECT_GE(recorded.count(platform::AuditEvent::refusals_coalesced), 1U);
}

TEST(AuditTrail, ATimerLeftPendingDoesNothingOnceTheTrailIsGone) {
    boost::asio::io_context runtime;
    Recorded recorded;
    {
        AuditTrail trail(runtime, {.refusals_per_interval = 1, .interval = 1ms, .tracked_accounts = 4},
                         recorded.sink());
        trail.record(event_from(AuditKind::start_refused, "uid 7"));
        trail.record(event_from(AuditKind::start_refused, "uid 7"));
    }
    runtime.run_for(50ms);
    EXPECT_EQ(recorded.count(platform::AuditEvent::start_refused), 1U);
    EXPECT_EQ(recorded.count(platform::AuditEvent::refusals_coalesced), 0U);
}

}  // namespace
}  // namespace quorvex::callers
