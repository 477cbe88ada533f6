/*
 * Checks through render() that a LogRing keeps the newest 100 entries, oldest first, with their
 * text unchanged.
 */
#include "service/hub/log_ring.hpp"

#include <gtest/gtest.h>

namespace quorvex::hub {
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
        EXPECT_EQ(ring.render(), body) << pushed;
        EXPECT_EQ(ring.render(), body) << "reading must not drain the ring";
    }
}

TEST(LogRing, EntriesAreTheTextPlusOneLineFeed) {
    LogRing ring;
    ring.push("");
    ring.push("x\r");
    ring.push("a\nb");
    // In order: "\n" for the empty entry, a separating "\n", "x\r\n", another "\n", then "a\nb\n"
    // with its inner line feed kept.
    EXPECT_EQ(ring.render(), "\n\nx\r\n\na\nb\n");
}

}  // namespace
}  // namespace quorvex::hub
