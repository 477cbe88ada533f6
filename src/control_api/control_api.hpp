#pragma once

// What every connection of the control API shares: the handlers behind the
// endpoint table and the clock of the `date` header.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_api/body_budget.hpp"
#include "control_api/endpoints.hpp"
#include "control_api/host_check.hpp"

namespace quorvex::control_api {

inline constexpr std::size_t kStartBodyBudget = 8 * kMaxStartBodySize;

struct ControlApi {
    Handlers handlers;
    // Web pages of these origins may use the service (a client application
    // whose user interface is itself a web view); fixed at build time.
    std::vector<std::string> allowed_origins;
    // Start bodies being received, and the starts they become, hold at most
    // this much memory together; each one reserves what it may need.
    StartBodyBudget start_body_budget{kStartBodyBudget};

    // The host and origin checks, then step one of the endpoint table.
    RouteOutcome answer_head(const RequestSource& source, const RequestHead& head) const {
        if (auto refusal = refuse_by_source(source, allowed_origins)) return std::move(*refusal);
        return route_request(head, handlers);
    }
};

}  // namespace quorvex::control_api
