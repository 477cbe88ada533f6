#pragma once

#include <string_view>

namespace quorvex::core_control {

// The SHA-256 of the one program the service may start, fixed at build time.
inline constexpr std::string_view kAllowedDigest =
#include "allowed_digest.inc"
    ;

}  // namespace quorvex::core_control
