#pragma once

#include <string_view>

namespace quorvex::control_api {

// Who may start, stop and read the core, fixed at build time
// (QUORVEX_ALLOWED_CALLERS, cmake/AllowedCallers.cmake): "default", "any", or a
// list that callers::CallerPolicy::parse reads.
inline constexpr std::string_view kAllowedCallers =
#include "allowed_callers.inc"
    ;

}  // namespace quorvex::control_api
