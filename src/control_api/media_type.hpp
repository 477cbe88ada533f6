#pragma once

// The Content-Type check of a start request: a hand-written parser for the one
// media-type grammar the service accepts (token characters as in RFC 7230).

#include <optional>
#include <string_view>

namespace quorvex::control_api {

struct MediaType {
    std::string_view type;     // "*" for the wildcard value "*/*"
    std::string_view subtype;  // without its suffix
    std::string_view suffix;   // after the last "+" that is not the subtype's first character; may be empty
};

// Parses a whole header value; nullopt when it does not follow the grammar.
// The views point into `value`.
std::optional<MediaType> parse_media_type(std::string_view value);

// True when `value` parses and names application/json (ASCII case ignored,
// a suffix and parameters allowed).
bool names_json(std::string_view value);

}  // namespace quorvex::control_api
