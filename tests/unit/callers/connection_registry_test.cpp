// The connection registry without sockets: the caps per caller and in total,
// which connection closes to make room, and when the newcomer is refused.
// Closers record their calls instead of posting to a strand.

#include "callers/connection_registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace quorvex::callers {
namespace {

Limits caps(std::size_t per_caller, std::size_t total) {
    Limits limits;
    limits.max_connections_per_caller = per_caller;
    limits.max_connections = total;
    return limits;
}

// Connections named by the test; a closed one is recorded in `closed`.
class Connections {
public:
    explicit Connections(const Limits& limits) : registry(limits) {}

    // Admits a connection named `name` of `account`, whom the policy admits
    // or not; false when the connection is refused.
    bool open(const std::string& name, const std::string& account, bool admitted = true) {
        ConnectionSlot slot = registry.admit(account, admitted);
        if (!slot.counted()) return false;
        slot.set_closer([this, name] { closed.push_back(name); });
        slots.emplace(name, std::move(slot));
        return true;
    }

    ConnectionRegistry registry;
    std::map<std::string, ConnectionSlot> slots;
    std::vector<std::string> closed;
};

TEST(ConnectionRegistry, PastTheCallersCapItsConnectionIdleLongestCloses) {
    const auto limits = caps(3, 100);
    Connections c(limits);
    ASSERT_TRUE(c.open("a1", "alice"));
    ASSERT_TRUE(c.open("a2", "alice"));
    ASSERT_TRUE(c.open("a3", "alice"));
    // a1 serves a request and becomes idle again after a2 and a3: a2 has been
    // idle longest.
    c.slots.at("a1").set_idle(false);
    c.slots.at("a1").set_idle(true);
    ASSERT_TRUE(c.open("b1", "bob"));
    EXPECT_TRUE(c.closed.empty()) << "another caller's connection costs alice nothing";

    ASSERT_TRUE(c.open("a4", "alice"));
    EXPECT_EQ(c.closed, (std::vector<std::string>{"a2"}));
    EXPECT_EQ(c.registry.count("alice"), 3U) << "the closed one no longer counts";
    EXPECT_EQ(c.registry.count(), 4U);
}

TEST(ConnectionRegistry, ACallerWhoseConnectionsAreAllBusyLosesTheNewOne) {
    const auto limits = caps(2, 100);
    Connections c(limits);
    ASSERT_TRUE(c.open("a1", "alice"));
    ASSERT_TRUE(c.open("a2", "alice"));
    c.slots.at("a1").set_idle(false);
    c.slots.at("a2").set_idle(false);
    EXPECT_FALSE(c.open("a3", "alice"));
    EXPECT_TRUE(c.closed.empty());
    EXPECT_TRUE(c.open("b1", "bob")) << "other callers are not affected";

    c.slots.erase("a1");  // the connection ends: its place comes back
    EXPECT_TRUE(c.open("a3", "alice"));
}

TEST(ConnectionRegistry, PastTheTotalTheCallerHoldingMostMakesRoom) {
    const auto limits = caps(10, 4);
    Connections c(limits);
    ASSERT_TRUE(c.open("a1", "alice"));
    ASSERT_TRUE(c.open("a2", "alice"));
    ASSERT_TRUE(c.open("a3", "alice"));
    ASSERT_TRUE(c.open("b1", "bob"));
    ASSERT_TRUE(c.open("b2", "bob")) << "bob is under his cap";
    EXPECT_EQ(c.closed, (std::vector<std::string>{"a1"})) << "alice holds the most: her idle-longest goes";

    // Nobody has an idle connection: the newcomer is refused.
    for (const auto* name : {"a2", "a3", "b1", "b2"}) c.slots.at(name).set_idle(false);
    EXPECT_FALSE(c.open("c1", "carol"));
    EXPECT_EQ(c.registry.count("carol"), 0U);
    EXPECT_EQ(c.registry.count(), 4U);
}

TEST(ConnectionRegistry, AConnectionChosenBeforeItHadACloserClosesWhenItGetsOne) {
    const auto limits = caps(1, 100);
    ConnectionRegistry registry(limits);
    ConnectionSlot first = registry.admit("alice");  // accepted, not yet handed to its strand
    ConnectionSlot second = registry.admit("alice");
    ASSERT_TRUE(second.counted());
    bool closed = false;
    first.set_closer([&] { closed = true; });
    EXPECT_TRUE(closed);
    EXPECT_EQ(registry.count("alice"), 1U);
}

TEST(ConnectionRegistry, EveryPlaceComesBack) {
    const auto limits = caps(2, 3);
    Connections c(limits);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(c.open("a1", "alice"));
        ASSERT_TRUE(c.open("a2", "alice"));
        ASSERT_TRUE(c.open("a3", "alice"));  // closes a1, which then ends
        c.slots.erase("a1");
        ASSERT_TRUE(c.open("b1", "bob"));
        c.slots.clear();
        EXPECT_EQ(c.registry.count(), 0U);
        EXPECT_EQ(c.registry.count("alice"), 0U);
    }
}

// Callers that the policy refuses (uid 7 and uid 8 here) count as one caller
// with a small cap, and give way at the total; they never make an admitted
// caller's connection close.
TEST(ConnectionRegistry, RefusedCallersShareOneSmallBucketThatGivesWayFirst) {
    struct Open {
        std::string name;  // "r…" refused (uid 7 or 8 by its digit's parity), else admitted
        std::string account;
        bool admitted_by_registry = true;
        bool busy = false;  // becomes busy once open
    };
    struct Case {
        const char* name;
        std::size_t total;
        std::vector<Open> opens;
        std::vector<std::string> closed;
        std::size_t refused_open;
    };
    const std::vector<Case> cases = {
        {"refused callers count together, under a cap of their own",
         100,
         {{"r1", "uid 7"}, {"r2", "uid 8"}, {"r3", "uid 7"}},
         {"r1"},
         2},
        {"at the total a refused newcomer goes, never an admitted caller's idle one",
         3,
         {{"a1", "alice"}, {"a2", "alice"}, {"r1", "uid 7"}, {"r2", "uid 8", false}},
         {},
         1},
        {"at the total an admitted newcomer closes a refused connection first, busy or not",
         3,
         {{"a1", "alice"}, {"r1", "uid 7", true, true}, {"a2", "alice"}, {"b1", "bob"}},
         {"r1"},
         0},
        {"with no refused connection left, the caller holding the most makes room",
         3,
         {{"a1", "alice"}, {"a2", "alice"}, {"r1", "uid 7"}, {"b1", "bob"}, {"b2", "bob"}},
         {"r1", "a1"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto limits = caps(10, c.total);
        limits.refused_connections = 2;
        Connections connections(limits);
        for (const Open& open : c.opens) {
            SCOPED_TRACE(open.name);
            const bool admitted = open.name[0] != 'r';
            ASSERT_EQ(connections.open(open.name, open.account, admitted), open.admitted_by_registry);
            if (open.busy) connections.slots.at(open.name).set_idle(false);
        }
        EXPECT_EQ(connections.closed, c.closed);
        EXPECT_EQ(connections.registry.count(ConnectionRegistry::kRefusedCallers), c.refused_open);
        EXPECT_EQ(connections.registry.count("uid 7"), 0U) << "a refused caller has no bucket of its own";
    }
}

}  // namespace
}  // namespace quorvex::callers
