#pragma once

// The subordinate uid ranges of /etc/subuid, and the account that a uid in one
// of them counts as. A user given a range can map it in a user namespace and
// own sockets under any uid of it; its connections still count as its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::callers {

// One line of the file: "owner:start:count", the owner a name or a uid.
struct SubordinateRange {
    std::string owner;
    std::uint32_t start = 0;
    std::uint32_t count = 0;
    friend bool operator==(const SubordinateRange&, const SubordinateRange&) = default;
};

struct ParsedRanges {
    std::vector<SubordinateRange> ranges;  // in the file's order
    std::size_t skipped_lines = 0;         // malformed, or past `max_ranges`
};

// The ranges in `text`. Blank lines and '#' comments are no ranges; a line with
// other than three fields, an empty owner, a number that is not one, a count of
// 0 or a range past the last uid is skipped, as newuidmap skips it.
ParsedRanges parse_subordinate_ids(std::string_view text, std::size_t max_ranges);

// The ranges, with their owners resolved to accounts, ready for lookup.
class SubordinateIds {
public:
    using ResolveOwner = std::function<std::optional<std::uint32_t>(std::string_view name)>;

    SubordinateIds() = default;
    // `resolve` names a user's uid (it may ask the account database: this runs
    // off the threads that serve connections); a numeric owner is its own uid.
    SubordinateIds(const std::vector<SubordinateRange>& ranges, const ResolveOwner& resolve);

    // The account of the range that holds `uid`: "uid 1000", or "user alice"
    // for an owner that the account database does not know. Where ranges
    // overlap, the first in the file wins. Nothing for a uid in no range.
    [[nodiscard]] std::optional<std::string> owner_account(std::uint32_t uid) const;
    [[nodiscard]] std::size_t size() const { return ranges_.size(); }

private:
    struct Range {
        std::uint64_t start = 0;
        std::uint64_t end = 0;    // one past the last uid
        std::size_t line = 0;     // its place among the file's ranges
        std::uint64_t reach = 0;  // the largest `end` of this range and every one before it in `ranges_`
        std::string account;
    };
    std::vector<Range> ranges_;  // by start
};

// The account of a uid that is in no range: itself when the account database
// knows it, else one bucket shared by every such uid.
std::string account_of_uid(std::uint32_t uid, bool has_account_entry);
inline constexpr std::string_view kUnlistedAccount = "unlisted uids";

}  // namespace quorvex::callers
