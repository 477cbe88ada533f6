// The subordinate id ranges of /etc/subuid: which lines are ranges, and the
// account that a uid counts as.

#include "callers/subordinate_ids.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvex::callers {
namespace {

// The last uid a range may reach is 4294967294. A start of 4294901759 with a count of 65536 ends
// exactly there and is kept, while a start of 4294901760 would end at 4294967295 and is skipped.
TEST(SubordinateIds, ReadsRangesAndSkipsWhatIsNoRange) {
    const struct {
        const char* name;
        std::string text;
        std::vector<SubordinateRange> ranges;
        // Lines refused as ranges. Blank lines and comments are passed over without being counted.
        std::size_t skipped;
    } cases[] = {
        {"a name", "alice:100000:65536\n", {{"alice", 100000, 65536}}, 0},
        {"a uid, no final newline", "1000:165536:65536", {{"1000", 165536, 65536}}, 0},
        {"blank lines, comments, spaces and CRLF", "\n# owners\n  bob:1:2 \r\n\t\n", {{"bob", 1, 2}}, 0},
        {"overlapping ranges both stay, in order", "a:100:50\nb:120:50\n", {{"a", 100, 50}, {"b", 120, 50}}, 0},
        {"too few fields", "alice:100000\n", {}, 1},
        {"too many fields", "alice:1:2:3\n", {}, 1},
        {"an empty owner", ":1:2\n", {}, 1},
        {"a start that is no number", "alice:x:2\nalice:-1:2\nalice:+1:2\nalice: 1:2\n", {}, 4},
        {"a count of 0", "alice:1:0\n", {}, 1},
        {"past the last uid", "alice:4294967295:1\nalice:4294901760:65536\n", {}, 2},
        {"up to the last uid but one", "alice:4294901759:65536\n", {{"alice", 4294901759U, 65536}}, 0},
        {"a number past 32 bits", "alice:4294967296:1\n", {}, 1},
        {"good lines around a bad one", "a:1:1\nbroken\nb:2:1\n", {{"a", 1, 1}, {"b", 2, 1}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bound of 100 is above the line count of every row, so a line skipped here is skipped
        // for its own text.
        const ParsedRanges parsed = parse_subordinate_ids(c.text, 100);
        EXPECT_EQ(parsed.ranges, c.ranges);
        EXPECT_EQ(parsed.skipped_lines, c.skipped);
    }
}

// Each of the 10000 lines is a valid range of one uid. The first 64, user0 to user63, are kept in
// file order, and the 9936 after them are counted as skipped.
TEST(SubordinateIds, AHugeFileYieldsNoMoreThanItsBound) {
    std::string text;
    for (int i = 0; i < 10000; ++i) text += "user" + std::to_string(i) + ":" + std::to_string(100000 + i) + ":1\n";
    const ParsedRanges parsed = parse_subordinate_ids(text, 64);
    EXPECT_EQ(parsed.ranges.size(), 64U);
    EXPECT_EQ(parsed.skipped_lines, 10000U - 64U);
    EXPECT_EQ(parsed.ranges.back().owner, "user63");
}

TEST(SubordinateIds, AUidInARangeCountsAsItsOwner) {
    const auto ranges = parse_subordinate_ids(
        "alice:100000:65536\n"
        "1001:165536:65536\n"
        "ghost:231072:10\n"
        "early:300000:1000\n"
        "inner:300010:5\n"    // inside early's range: early, the first in the file, wins
        "later:299995:100\n"  // starts before early's, but comes later in the file
        "wide:1000000:1000000\n"
        "narrow:1500000:1\n",  // far past the start of a wide range that still holds it
        100);
    // This lookup knows names only, so the owner "1001" has to be resolved from its digits. inner
    // and narrow get uids of their own, so that a wrong choice between overlapping ranges shows up
    // as uid 7000 or 6000.
    const SubordinateIds ids(ranges.ranges, [](std::string_view name) -> std::optional<std::uint32_t> {
        if (name == "alice") return 1000;
        if (name == "early") return 3000;
        if (name == "later") return 4000;
        if (name == "wide") return 5000;
        if (name == "narrow") return 6000;
        if (name == "inner") return 7000;
        return std::nullopt;
    });
    // A range ends just before start plus count: alice holds 100000 to 165535, and 165536 already
    // belongs to 1001. At 300012 the ranges of early, inner and later overlap, at 300094 those of
    // early and later, and early wins both times.
    const struct {
        std::uint32_t uid;
        std::optional<std::string> account;
    } cases[] = {
        {99999, std::nullopt},  {100000, "uid 1000"},    {165535, "uid 1000"},
        {165536, "uid 1001"},                            // a numeric owner is its own uid
        {231071, "uid 1001"},   {231072, "user ghost"},  // an owner the account database does not know
        {231082, std::nullopt}, {299995, "uid 4000"},    {300012, "uid 3000"},
        {300094, "uid 3000"},   {301000, std::nullopt},  {1500000, "uid 5000"},
        {1999999, "uid 5000"},  {2000000, std::nullopt}, {1000, std::nullopt},  // the owner itself is in no range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(ids.owner_account(c.uid), c.account);
    }
}

// With true the uid names its own account. With false the number is dropped, so 100776 and 100777
// share one account.
TEST(SubordinateIds, AUidInNoRangeIsItselfOrOneSharedBucket) {
    EXPECT_EQ(account_of_uid(1000, true), "uid 1000");
    EXPECT_EQ(account_of_uid(100776, false), std::string(kUnlistedAccount));
    EXPECT_EQ(account_of_uid(100777, false), account_of_uid(100776, false));
    // Without ranges no uid has an owner, not even 0.
    EXPECT_EQ(SubordinateIds().owner_account(0), std::nullopt);
}

}  // namespace
}  // namespace quorvex::callers
