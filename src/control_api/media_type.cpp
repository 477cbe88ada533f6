/*
 * Splits a media type such as "application/json; charset=utf-8" into type, subtype and suffix, and
 * tells whether it names JSON. parse_media_type walks the value once from left to right and hands
 * what follows the first ";" to parameters_are_valid, which checks the parameters' form but keeps
 * none of them. A malformed parameter therefore makes the whole value unparsable, and names_json
 * then answers false.
 */
#include "control_api/media_type.hpp"

#include <cstddef>

namespace quorvex::control_api {

namespace {

// The tchar set of RFC 7230.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~': return true;
        default: return false;
    }
}

// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7e).
bool is_printable_ascii(char c) { return c >= 0x20 && c <= 0x7e; }

// Checks everything after the ";" that ends the subtype. `pos` is the index just
// past that ";".
bool parameters_are_valid(std::string_view value, std::size_t pos) {
    const std::size_t end = value.size();
    // Each pass starts just past a ";" or a skipped space, so `pos` is where a name may begin.
    while (pos < end) {
        // Spaces are allowed only before a parameter's name; a ";" followed by
        // nothing but spaces ends the value well.
        if (value[pos] == ' ') {
            ++pos;
            continue;
        }

        const std::size_t name_start = pos;
        while (pos < end && is_token_char(value[pos])) {
            ++pos;
        }
        // The end is tested before value[pos] is read. A name needs at least one character and its
        // "=" directly after it: "a =1" fails.
        if (pos == name_start || pos == end || value[pos] != '=') {
            return false;
        }
        ++pos;  // the "="

        if (pos < end && value[pos] == '"') {
            ++pos;
            // A quote at this very position counts as text, so `a=""` is never closed and fails.
            const std::size_t text_start = pos;
            // No escapes: the first quote after at least one character closes.
            while (pos < end && !(value[pos] == '"' && pos > text_start)) {
                if (!is_printable_ascii(value[pos])) {
                    return false;
                }
                ++pos;
            }
            if (pos == end) {
                return false;  // never closed
            }
            ++pos;  // the closing quote
            // Spaces may follow a quoted value but not a bare one: `a="b" ;c=d` passes, `a=b ;c=d`
            // does not.
            while (pos < end && value[pos] == ' ') {
                ++pos;
            }
            if (pos == end) {
                return true;
            }
            if (value[pos] != ';') {
                return false;
            }
            ++pos;
            continue;
        }

        const std::size_t token_start = pos;
        while (pos < end && is_token_char(value[pos])) {
            ++pos;
        }
        if (pos == end) {
            return true;  // an empty value is allowed here, at the very end only
        }
        // "a=;b=c" fails here, because an empty value may not be followed by another parameter.
        if (value[pos] != ';' || pos == token_start) {
            return false;
        }
        ++pos;
    }
    return true;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // The equal sizes checked above keep b[i] in range.
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The result's parts are views into `value`, so its text must outlive them.
std::optional<MediaType> parse_media_type(std::string_view value) {
    if (value == "*/*") {
        return MediaType{.type = value.substr(0, 1), .subtype = value.substr(2, 1), .suffix = {}};
    }

    const std::size_t end = value.size();
    std::size_t pos = 0;
    while (pos < end && is_token_char(value[pos])) {
        ++pos;
    }
    if (pos == 0 || pos == end || value[pos] != '/') {
        return std::nullopt;
    }
    const std::string_view type = value.substr(0, pos);
    ++pos;  // the "/"

    const std::size_t subtype_start = pos;
    std::size_t plus = std::string_view::npos;
    while (pos < end && is_token_char(value[pos])) {
        // The last "+" wins, and a leading one stays part of the subtype: "a/b+c+d" gives subtype
        // "b+c" and suffix "d".
        if (value[pos] == '+' && pos > subtype_start) {
            plus = pos;
        }
        ++pos;
    }
    const std::string_view full_subtype = value.substr(subtype_start, pos - subtype_start);
    if (pos < end) {
        // Only a ";" may end the subtype, and not as its first character.
        if (value[pos] != ';' || pos == subtype_start || !parameters_are_valid(value, pos + 1)) {
            return std::nullopt;
        }
    }

    MediaType result{type, full_subtype, {}};
    if (plus != std::string_view::npos) {
        result.subtype = value.substr(subtype_start, plus - subtype_start);
        // `plus` counts from the start of `value`, full_subtype from subtype_start. In
        // "image/svg+xml" these are 9 and 6, so the suffix starts at 9 + 1 - 6 = 4, giving "xml".
        result.suffix = full_subtype.substr(plus + 1 - subtype_start);
    }
    return result;
}

// The suffix is not consulted: "application/problem+json" has the subtype "problem" and does not
// count as JSON.
bool names_json(std::string_view value) {
    const std::optional<MediaType> media_type = parse_media_type(value);
    return media_type && equals_ignoring_ascii_case(media_type->type, "application") &&
           equals_ignoring_ascii_case(media_type->subtype, "json");
}

}  // namespace quorvex::control_api
