/*
 * Splits a well-formed port off the Host value and compares the rest, as a whole, with the
 * loopback names, so "localhost.example" is refused.
 */
#include "service/hub/host_check.hpp"

#include <algorithm>
#include <array>

namespace quorvex::hub {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// One to five digits and nothing else; "localhost:" therefore fails on its empty port.
bool is_port(std::string_view text) {
    return !text.empty() && text.size() <= 5 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_allowed_host(std::optional<std::string_view> host) {
    if (!host) return true;

    std::string_view name = *host;
    // The name ends at a ":port", which follows the "]" of an IPv6 literal.
    const std::size_t name_end = name.starts_with('[') ? name.find(']') + 1 : name.find(':');
    // "[::1]:80" gives 5, the index of the colon. An unclosed "[" gives 0, as npos + 1 wraps, and
    // a leading colon gives 0 too; such text stays whole and matches no name below.
    if (name_end != std::string_view::npos && name_end != 0 && name_end < name.size()) {
        if (name[name_end] != ':' || !is_port(name.substr(name_end + 1))) return false;
        name = name.substr(0, name_end);
    }

    constexpr std::array<std::string_view, 3> kLoopbackNames{"127.0.0.1", "localhost", "[::1]"};
    return std::ranges::any_of(kLoopbackNames,
                               [name](std::string_view allowed) { return equals_ignoring_ascii_case(name, allowed); });
}

Reply host_not_allowed_reply() {
    return Reply{403, std::string(kTextContentType), "The request's host is not allowed"};
}

}  // namespace quorvex::hub
