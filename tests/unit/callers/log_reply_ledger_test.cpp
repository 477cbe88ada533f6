// The ledger of unsent `logs` replies: the bounds per caller and in total, and
// a snapshot that several replies share, counted once.

#include "callers/log_reply_ledger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvex::callers {
namespace {

Limits bounds(std::size_t per_caller, std::size_t total) {
    Limits limits;
    limits.log_reply_bytes_per_caller = per_caller;
    limits.log_reply_bytes = total;
    return limits;
}

// Each call makes a new object, and the ledger tells snapshots apart by object, not by text: two
// calls of equal size count twice, copies of one pointer once.
std::shared_ptr<const std::string> snapshot(std::size_t size) { return std::make_shared<const std::string>(size, 'x'); }

TEST(LogReplyLedger, ACallerMayHoldItsBoundAndNoMore) {
    const auto limits = bounds(100, 1000);
    LogReplyLedger ledger(limits);
    auto first = ledger.hold("alice", snapshot(60));
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(ledger.hold("alice", snapshot(60)).has_value()) << "120 bytes are over alice's 100";
    EXPECT_TRUE(ledger.hold("bob", snapshot(60)).has_value()) << "bob's bound is his own";
    // This resets the hold inside the optional, not the optional itself, and so gives alice's 60
    // bytes back.
    first->reset();
    EXPECT_TRUE(ledger.hold("alice", snapshot(60)).has_value()) << "given back when sent";
}

// Bob's 80 bytes are within his own 100, but 80 + 80 = 160 is over the total of 150. The refused
// hold leaves nothing counted to him.
TEST(LogReplyLedger, EveryoneTogetherMayHoldTheTotal) {
    const auto limits = bounds(100, 150);
    LogReplyLedger ledger(limits);
    auto alice = ledger.hold("alice", snapshot(80));
    ASSERT_TRUE(alice.has_value());
    EXPECT_FALSE(ledger.hold("bob", snapshot(80)).has_value());
    EXPECT_EQ(ledger.held_bytes(), 80U);
    EXPECT_EQ(ledger.held_bytes("bob"), 0U);
}

TEST(LogReplyLedger, ASharedSnapshotCountsOnce) {
    const auto limits = bounds(100, 150);
    LogReplyLedger ledger(limits);
    const auto shared = snapshot(80);
    // The holds must stay alive here, since a hold's bytes count only as long as it lives. Counted
    // twice, the 80 bytes would already pass alice's bound of 100.
    std::vector<LogReplyHold> holds;
    for (const char* caller : {"alice", "alice", "alice", "bob", "bob"}) {
        SCOPED_TRACE(caller);
        auto hold = ledger.hold(caller, shared);
        ASSERT_TRUE(hold.has_value());
        holds.push_back(std::move(*hold));
    }
    EXPECT_EQ(ledger.held_bytes(), 80U);
    EXPECT_EQ(ledger.held_bytes("alice"), 80U);
    EXPECT_EQ(ledger.held_bytes("bob"), 80U);
    // Erasing moves bob's two holds over alice's first two and destroys the tail, so assigning
    // over a hold must release it, and a moved-from hold must release nothing.
    holds.erase(holds.begin(), holds.begin() + 3);  // alice's replies are sent
    EXPECT_EQ(ledger.held_bytes("alice"), 0U);
    EXPECT_EQ(ledger.held_bytes(), 80U) << "bob still sends it";
    holds.clear();
    EXPECT_EQ(ledger.held_bytes(), 0U);
}

TEST(LogReplyLedger, AnEmptyOrMissingBodyIsAlwaysLetThrough) {
    // With both bounds at 0 a single byte would be too many, so these pass only because they add
    // nothing.
    const auto limits = bounds(0, 0);
    LogReplyLedger ledger(limits);
    EXPECT_TRUE(ledger.hold("alice", snapshot(0)).has_value());
    EXPECT_TRUE(ledger.hold("alice", nullptr).has_value());
}

}  // namespace
}  // namespace quorvex::callers
