// The line splitter without a pipe: the same stream fed in pieces of every size
// a read may return must give the same entries.

#include "core_control/line_splitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core_control/log_ring.hpp"

namespace quorvex::core_control {
namespace {

// The entries of `bytes` fed in pieces of `piece` bytes, then the end of stream.
std::vector<std::string> entries_of(std::string_view bytes, std::size_t piece) {
    LineSplitter splitter;
    std::vector<std::string> entries;
    for (std::size_t begin = 0; begin < bytes.size(); begin += piece) {
        splitter.feed(bytes.substr(begin, std::min(piece, bytes.size() - begin)), entries);
    }
    splitter.finish(entries);
    return entries;
}

// Reads of one byte, of an odd size, of the capture's 8192 bytes, and the whole stream at once.
constexpr std::size_t kPieceSizes[] = {1, 7, 8192, std::string_view::npos};

TEST(LineSplitter, TerminatorsAreCutAndBytesRepaired) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> entries;
    };
    const std::vector<Case> cases = {
        {"nothing", "", {}},
        {"LF and CR LF", "hello\r\nworld\n", {"hello", "world"}},
        {"blank lines", "\n\r\n", {"", ""}},
        {"last line without LF", "a\nx", {"a", "x"}},
        {"CR at end of stream stays", "z\r", {"z\r"}},
        {"only the last CR goes", "z\r\r\n", {"z\r"}},
        {"CR inside a line stays", "a\rb\n", {"a\rb"}},
        {"invalid UTF-8 repaired", "bad \xff\xfe end\n", {"bad \xEF\xBF\xBD\xEF\xBF\xBD end"}},
        {"character across pieces", "caf\xc3\xa9\n", {"caf\xc3\xa9"}},
    };
    for (const auto& row : cases) {
        for (const std::size_t piece : kPieceSizes) {
            SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
            EXPECT_EQ(entries_of(row.bytes, piece), row.entries);
        }
    }
}

TEST(LineSplitter, LongLinesAreCutIntoEntriesOfAtMost64KiB) {
    constexpr std::size_t kLimit = LogRing::kMaxEntrySize;
    const std::string e_acute = "\xC3\xA9";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::size_t> sizes;  // of the entries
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
        for (const std::size_t piece : kPieceSizes) {
            SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
            std::vector<std::size_t> sizes;
            for (const auto& entry : entries_of(row.bytes, piece)) sizes.push_back(entry.size());
            EXPECT_EQ(sizes, row.sizes);
        }
    }
}

}  // namespace
}  // namespace quorvex::core_control
