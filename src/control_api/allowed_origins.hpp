#pragma once

#include <string>
#include <vector>

namespace quorvex::control_api {

// The origins of web pages that may use the service, fixed at build time
// (QUORVEX_ALLOWED_ORIGINS; empty unless set).
inline std::vector<std::string> allowed_origins() {
    return {
#include "allowed_origins.inc"
    };
}

}  // namespace quorvex::control_api
