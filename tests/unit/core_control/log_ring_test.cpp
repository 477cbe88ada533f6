#include "core_control/log_ring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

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
        EXPECT_EQ(ring.render(), body) << pushed;
        EXPECT_EQ(ring.render(), body) << "reading must not drain the ring";
    }
}

TEST(LogRing, EntriesAreTheTextPlusOneLineFeed) {
    LogRing ring;
    ring.push("");
    ring.push("x\r");
    ring.push("a\nb");
    EXPECT_EQ(ring.render(), "\n\nx\r\n\na\nb\n");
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

#ifndef _WIN32
// The entries that capture_lines makes of `bytes`, written into a real pipe.
std::vector<std::string> captured_entries(const std::string& bytes) {
    int ends[2];
    if (::pipe(ends) != 0) return {};
    std::thread writer([&bytes, write_end = ends[1]] {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(write_end, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(write_end);
    });
    platform::PipeReadEnd stream{platform::NativeHandle{ends[0]}};
    LogRing ring;
    capture_lines(stream, ring);
    writer.join();
    std::vector<std::string> entries;
    const std::string body = ring.render();
    for (std::size_t begin = 0; begin < body.size();) {
        const std::size_t end = body.find('\n', begin);  // each entry ends with the first LF after it
        entries.push_back(body.substr(begin, end - begin));
        begin = end + 2;  // the entry's LF and the joining LF
    }
    return entries;
}

TEST(CaptureLines, LongLinesAreCutIntoEntriesOfAtMost64KiB) {
    constexpr std::size_t kLimit = LogRing::kMaxEntrySize;
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::size_t> sizes;  // of the entries, without their LF
    };
    const std::vector<Case> cases = {
        {"exactly the limit", std::string(kLimit, 'x') + "\n", {kLimit}},
        {"exactly the limit with CR LF", std::string(kLimit, 'x') + "\r\n", {kLimit}},
        {"one byte over", std::string(kLimit + 1, 'x') + "\n", {kLimit, 1}},
        {"no terminator at the end", std::string(kLimit + 5, 'x'), {kLimit, 5}},
        {"several pieces", std::string(3 * kLimit + 7, 'x') + "\n", {kLimit, kLimit, kLimit, 7}},
        {"a character across the cut stays whole", std::string(kLimit - 1, 'x') + e_acute + "\n", {kLimit - 1, 2}},
        {"repair that lengthens the line", std::string(kLimit, '\xFF') + "\n", {kLimit - 1, kLimit - 1, kLimit - 1, 3}},
        {"short lines around", "a\n" + std::string(kLimit + 1, 'y') + "\nb\n", {1, kLimit, 1, 1}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto entries = captured_entries(row.bytes);
        std::vector<std::size_t> sizes;
        for (const auto& entry : entries) sizes.push_back(entry.size());
        EXPECT_EQ(sizes, row.sizes);
    }
}
#endif

}  // namespace
}  // namespace quorvex::core_control
