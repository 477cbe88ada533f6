#include "core_control/log_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex::core_control {
namespace {

std::string lines_body(int first, int last) {
    std::string body;
    for (int i = first; i <= last; ++i) {
        if (i != first) body += "\n";
        body += "line " + std::to_string(i) + "\n";
    }
    return body;
}

TEST(LogRing, KeepsTheNewestHundredOldestFirst) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0, ""},
        {1, "line 1\n"},
        {2, "line 1\n\nline 2\n"},
        {100, lines_body(1, 100)},
        {101, lines_body(2, 101)},
        {250, lines_body(151, 250)},
    };
    for (const auto& [pushed, body] : cases) {
        LogRing ring;
        for (int i = 1; i <= pushed; ++i) ring.push("line " + std::to_string(i));
        EXPECT_EQ(*ring.snapshot(), body) << pushed;
        EXPECT_EQ(*ring.snapshot(), body) << "reading must not drain the ring";
    }
}

TEST(LogRing, EntriesAreTheTextPlusOneLineFeed) {
    LogRing ring;
    ring.push("");
    ring.push("x\r");
    ring.push("a\nb");
    EXPECT_EQ(*ring.snapshot(), "\n\nx\r\n\na\nb\n");
}

TEST(LogRing, ReadersShareOneSnapshotUntilTheRingChanges) {
    LogRing ring;
    ring.push("a");
    const auto first = ring.snapshot();
    EXPECT_EQ(*first, "a\n");
    EXPECT_EQ(ring.snapshot(), first) << "no new copy while nothing changed";
    ring.push("b");
    const auto second = ring.snapshot();
    EXPECT_NE(second, first);
    EXPECT_EQ(*second, "a\n\nb\n");
    EXPECT_EQ(*first, "a\n") << "a snapshot never changes";
}

}  // namespace
}  // namespace quorvex::core_control
