/*
 * Judges a request by its host, target and browser headers, and builds the 400 or 403 reply when
 * it may not go on. refuse_by_source stops at the first check that fails: ambiguous host, Host
 * name, the target's authority, then the origin. Host and authority go through the same
 * is_allowed_host, so both follow one set of rules. No state is kept between calls.
 */
#include "control_api/host_check.hpp"

#include <algorithm>
#include <array>

namespace quorvex::control_api {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Checks the shape alone, one to five digits; the empty port of "localhost:" fails.
bool is_port(std::string_view text) {
    return !text.empty() && text.size() <= 5 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_allowed_host(std::optional<std::string_view> host) {
    if (!host) return true;

    std::string_view name = *host;
    // The name ends at a ":port", which follows the "]" of an IPv6 literal.
    const std::size_t name_end = name.starts_with('[') ? name.find(']') + 1 : name.find(':');
    // A "[" without "]" makes find() return npos, and npos + 1 wraps to 0: the whole text is then
    // compared and matches no name. "[::1]:80" splits at 5; "[::1]x" is refused because no ":"
    // follows the bracket.
    if (name_end != std::string_view::npos && name_end != 0 && name_end < name.size()) {
        if (name[name_end] != ':' || !is_port(name.substr(name_end + 1))) return false;
        name = name.substr(0, name_end);
    }

    constexpr std::array<std::string_view, 3> kLoopbackNames{"127.0.0.1", "localhost", "[::1]"};
    return std::ranges::any_of(kLoopbackNames,
                               [name](std::string_view allowed) { return equals_ignoring_ascii_case(name, allowed); });
}

Reply host_not_allowed_reply() { return Reply{403, kTextContentType, "The request's host is not allowed"}; }

Reply caller_not_allowed_reply() { return Reply{403, kTextContentType, "The caller is not allowed"}; }

namespace {

// The authority of an absolute-form target ("http://authority/path"); nothing
// for the origin form.
std::optional<std::string_view> target_authority(std::string_view target) {
    if (target.starts_with('/')) return std::nullopt;
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string_view rest = target.substr(scheme_end + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

std::optional<Reply> refuse_by_source(const RequestSource& source, std::span<const std::string> allowed_origins) {
    // A request whose host depends on which of two headers is read is refused
    // outright (RFC 9112, section 3.2).
    if (source.several_hosts) {
        return Reply{400, kTextContentType, "The request names more than one host"};
    }
    if (!is_allowed_host(source.host)) return host_not_allowed_reply();
    if (const auto authority = target_authority(source.target); authority && !is_allowed_host(*authority)) {
        return host_not_allowed_reply();
    }

    const bool origin_allowed =
        source.origin && !source.several_origins &&
        std::ranges::any_of(allowed_origins, [&](const std::string& allowed) { return allowed == *source.origin; });
    // Browsers send "none" for navigation that the user started, such as a typed address. Any
    // other value without an Origin is refused below, since origin_allowed needs a single Origin
    // that equals a listed one, case included.
    const bool from_web_page =
        source.origin || source.several_origins || (source.fetch_site && *source.fetch_site != "none");
    if (from_web_page && !origin_allowed) {
        return Reply{403, kTextContentType, "The request's origin is not allowed"};
    }
    return std::nullopt;
}

}  // namespace quorvex::control_api
