#pragma once

// The body of a start request and its decoding from JSON.

#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace quorvex::control_api {

struct StartParams {
    std::string path;  // the program: hashed, then started
    std::string arg;   // its one argument
};

// Why a body is not a StartParams: the message with " at line L column C".
struct DecodeError {
    std::string message;
};

// Decodes exactly one JSON value: an object with the members `path` and `arg`
// (others skipped), or an array of the two strings. Never throws, never recurses
// without bound.
boost::system::result<StartParams, DecodeError> decode_start_params(std::string_view body);

}  // namespace quorvex::control_api
