// Reading /etc/subuid and finding the range that holds a uid. Pure: the file is
// read, and owners' names resolved, by the caller of these functions.

#include "callers/subordinate_ids.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quorvex::callers {

namespace {

// Accepts decimal digits only, and the whole text must be used: "12x", an empty field and a value
// too large for 32 bits all give nothing.
std::optional<std::uint32_t> number(std::string_view text) {
    std::uint32_t value = 0;
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<SubordinateRange> parse_line(std::string_view line) {
    const auto first = line.find(':');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = line.find(':', first + 1);
    // Exactly two colons are allowed; a third one rejects the line instead of ending up in the
    // count.
    if (second == std::string_view::npos || line.find(':', second + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view owner = line.substr(0, first);
    const auto start = number(line.substr(first + 1, second - first - 1));
    const auto count = number(line.substr(second + 1));
    if (owner.empty() || !start || !count || *count == 0) return std::nullopt;
    // uid 4294967295 is (uid_t)-1, "no uid": no range may reach it.
    if (std::uint64_t{*start} + *count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return SubordinateRange{.owner = std::string(owner), .start = *start, .count = *count};
}

}  // namespace

ParsedRanges parse_subordinate_ids(std::string_view text, std::size_t max_ranges) {
    ParsedRanges parsed;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        // Moves past this line before any `continue`, so that skipped lines still advance the
        // loop; a last line without a newline leaves the text empty.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        auto range = parse_line(line);
        // Lines past the limit are still read, so that skipped_lines counts each of them.
        if (!range || parsed.ranges.size() >= max_ranges) {
            ++parsed.skipped_lines;
            continue;
        }
        parsed.ranges.push_back(std::move(*range));
    }
    return parsed;
}

SubordinateIds::SubordinateIds(const std::vector<SubordinateRange>& ranges, const ResolveOwner& resolve) {
    ranges_.reserve(ranges.size());
    for (std::size_t line = 0; line < ranges.size(); ++line) {
        const SubordinateRange& range = ranges[line];
        // Digits are tried first, so an owner written as a number never reaches `resolve`, which
        // may also be an empty function.
        std::optional<std::uint32_t> uid = number(range.owner);
        if (!uid && resolve) uid = resolve(range.owner);
        ranges_.push_back(Range{
            .start = range.start,
            .end = std::uint64_t{range.start} + range.count,
            .line = line,
            .reach = 0,
            .account = uid ? "uid " + std::to_string(*uid) : "user " + range.owner,
        });
    }
    // Sorting by start loses the order of the file, so `line` keeps it for deciding between
    // overlapping ranges.
    std::sort(ranges_.begin(), ranges_.end(),
              [](const Range& a, const Range& b) { return a.start != b.start ? a.start < b.start : a.line < b.line; });
    std::uint64_t reach = 0;
    for (Range& range : ranges_) {
        // A running maximum, because a long early range can reach past later ones: [100, 1000) and
        // then [200, 300) both get a reach of 1000.
        reach = std::max(reach, range.end);
        range.reach = reach;
    }
}

std::optional<std::string> SubordinateIds::owner_account(std::uint32_t uid) const {
    // Every range that may hold `uid` starts at or below it; walking down from
    // the last of those stops where no earlier range reaches this far.
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), std::uint64_t{uid},
                                  [](std::uint64_t id, const Range& range) { return id < range.start; });
    const Range* found = nullptr;
    while (after != ranges_.begin()) {
        --after;
        // For uid 1500 and the ranges [100, 1000) and [200, 300), the reach of 1000 ends the walk
        // at the first step. For uid 500 it goes on past [200, 300) and finds [100, 1000).
        if (after->reach <= uid) break;
        // The walk does not end at the first match, since a range that starts lower may stand
        // earlier in the file and then wins.
        if (after->end > uid && (found == nullptr || after->line < found->line)) found = &*after;
    }
    if (found == nullptr) return std::nullopt;
    return found->account;
}

// Writes "uid N" just as the SubordinateIds constructor does, so a user's own uid and the uids of
// that user's ranges give the same account.
std::string account_of_uid(std::uint32_t uid, bool has_account_entry) {
    return has_account_entry ? "uid " + std::to_string(uid) : std::string(kUnlistedAccount);
}

}  // namespace quorvex::callers
