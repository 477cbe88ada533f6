// How a request head takes its fields in: each name compared once, ignoring
// case, and a field kept only while the head is within its bound.

#include "control_api/request_head.hpp"

#include <algorithm>
#include <charconv>

namespace quorvex::control_api {

namespace {

// RFC 9113, section 6.5.2: what a field costs beyond its name and value.
constexpr std::size_t kListedFieldOverhead = 32;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trim_whitespace(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

Reply head_too_large_reply() { return Reply{431, kTextContentType, "The request's head is too large"}; }

void RequestHead::Single::note(std::string_view value) {
    if (first) {
        several = true;
    } else {
        first = value;
    }
}

void RequestHead::set_request_line(std::string_view method, std::string_view target) {
    method_ = method;
    target_ = target;
}

void RequestHead::add_field(std::string_view name, std::string_view value) {
    if (measure_ == HeadMeasure::header_list) {
        size_ += name.size() + value.size() + kListedFieldOverhead;
        if (too_large()) return;  // nothing more of it is kept: its reply is the 431
    }
    if (name.starts_with(':')) {
        if (name == ":method") {
            method_ = value;
        } else if (name == ":path") {
            target_ = value;
        } else if (name == ":authority") {
            authority_.note(value);
        }
    } else if (equals_ignoring_ascii_case(name, "host")) {
        host_.note(value);
    } else if (equals_ignoring_ascii_case(name, "origin")) {
        origin_.note(value);
    } else if (equals_ignoring_ascii_case(name, "sec-fetch-site")) {
        fetch_site_.note(value);
    } else if (equals_ignoring_ascii_case(name, "content-type")) {
        if (!content_type_) content_type_ = value;
    } else if (equals_ignoring_ascii_case(name, "content-length")) {
        note_content_length(value);
    }
}

void RequestHead::note_content_length(std::string_view value) {
    if (content_length_broken_) return;
    std::optional<std::uint64_t> length = content_length_;
    bool valid = true;
    for (;;) {
        const auto comma = value.find(',');
        const std::string_view element = trim_whitespace(value.substr(0, comma));
        if (!element.empty()) {
            std::uint64_t number = 0;
            const auto [end, ec] = std::from_chars(element.data(), element.data() + element.size(), number);
            valid =
                valid && ec == std::errc{} && end == element.data() + element.size() && (!length || *length == number);
            length = number;
        }
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    if (!valid || !length) {
        content_length_broken_ = true;
        content_length_.reset();
        return;
    }
    content_length_ = length;
}

RequestSource RequestHead::source() const {
    const bool authority_differs = authority_.first && host_.first && *authority_.first != *host_.first;
    return RequestSource{
        .target = target_,
        .host = authority_.first ? authority_.view() : host_.view(),
        .several_hosts = host_.several || authority_.several || authority_differs,
        .origin = origin_.view(),
        .several_origins = origin_.several,
        .fetch_site = fetch_site_.several ? std::optional<std::string_view>("several") : fetch_site_.view(),
    };
}

RouteHead RequestHead::route() const {
    return RouteHead{
        .method = method_,
        .target = target_,
        .content_type = content_type_ ? std::optional<std::string_view>(*content_type_) : std::nullopt,
    };
}

}  // namespace quorvex::control_api
