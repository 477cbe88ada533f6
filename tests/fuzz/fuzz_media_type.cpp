// Fuzzes the Content-Type parser of start requests with arbitrary header values,
// checking what a parse promises rather than only that it does not crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "control_api/media_type.hpp"

namespace {

using quorvex::control_api::MediaType;

// A broken invariant must stop the fuzzer even in a build without asserts.
void require(bool condition) {
    if (!condition) std::abort();
}

bool lies_within(std::string_view part, std::string_view value) {
    return part.empty() || (part.data() >= value.data() && part.data() + part.size() <= value.data() + value.size());
}

std::string ascii_upper(std::string_view value) {
    std::string upper(value);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    const std::optional<MediaType> parsed = quorvex::control_api::parse_media_type(value);
    const bool json = quorvex::control_api::names_json(value);

    // ASCII case changes neither the grammar nor the verdict.
    const std::string upper = ascii_upper(value);
    require(quorvex::control_api::parse_media_type(upper).has_value() == parsed.has_value());
    require(quorvex::control_api::names_json(upper) == json);

    if (!parsed) {
        require(!json);
        return 0;
    }
    // An empty subtype is accepted only at the very end ("application/").
    require(!parsed->type.empty());
    require(!parsed->subtype.empty() || value.size() == parsed->type.size() + 1);
    require(lies_within(parsed->type, value) && lies_within(parsed->subtype, value) &&
            lies_within(parsed->suffix, value));
    // Every part is a run of token characters: no separator leaks into one.
    for (const std::string_view part : {parsed->type, parsed->subtype, parsed->suffix}) {
        require(part.find_first_of("/;= \"\t") == std::string_view::npos);
    }
    require(value.substr(0, parsed->type.size()) == parsed->type && value[parsed->type.size()] == '/');

    // The value up to its parameters parses on its own to the same parts.
    const std::string_view head = value.substr(0, value.find(';'));
    const std::optional<MediaType> reparsed = quorvex::control_api::parse_media_type(head);
    require(reparsed && reparsed->type == parsed->type && reparsed->subtype == parsed->subtype &&
            reparsed->suffix == parsed->suffix);
    require(quorvex::control_api::names_json(head) == json);
    return 0;
}
