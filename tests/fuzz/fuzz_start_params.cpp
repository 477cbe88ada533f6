// Fuzzes the start-body decoder with arbitrary bodies: a decoded body must survive
// a round trip through JSON, and a refusal must name a place inside the body.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "control_api/start_params.hpp"

namespace {

using quorvex::control_api::StartParams;

void require(bool condition) {
    if (!condition) std::abort();
}

// Parses the decimal number that ends at `end` in `text`, or returns 0.
std::size_t number_before(std::string_view text, std::size_t end) {
    std::size_t begin = end;
    while (begin > 0 && text[begin - 1] >= '0' && text[begin - 1] <= '9') --begin;
    std::size_t number = 0;
    const auto [ptr, error] = std::from_chars(text.data() + begin, text.data() + end, number);
    return error == std::errc{} && ptr == text.data() + end ? number : 0;
}

void require_round_trip(const StartParams& params) {
    boost::json::object object;
    object["arg"] = params.arg;  // members in another order than usual
    object["path"] = params.path;
    boost::json::array array{params.path, params.arg};
    for (const std::string& body : {boost::json::serialize(object), boost::json::serialize(array)}) {
        const auto again = quorvex::control_api::decode_start_params(body);
        require(again.has_value() && again->path == params.path && again->arg == params.arg);
    }
}

// "<message> at line L column C", with L and C counted from 1 and C at most one
// past the end of line L.
void require_position(std::string_view body, std::string_view message) {
    const std::size_t column_at = message.rfind(" column ");
    const std::size_t line_at = message.rfind(" at line ");
    require(column_at != std::string_view::npos && line_at != std::string_view::npos && line_at < column_at);
    const std::size_t line = number_before(message, column_at);
    const std::size_t column = number_before(message, message.size());
    require(line >= 1 && column >= 1);

    std::size_t line_start = 0;
    for (std::size_t i = 1; i < line; ++i) {
        line_start = body.find('\n', line_start);
        require(line_start != std::string_view::npos);
        ++line_start;
    }
    const std::size_t line_end = std::min(body.find('\n', line_start), body.size());
    require(column <= line_end - line_start + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto decoded = quorvex::control_api::decode_start_params(body);
    if (decoded) {
        require_round_trip(*decoded);
    } else {
        require_position(body, decoded.error().message);
    }
    return 0;
}
