#pragma once

// What every connection of the control API shares: the handlers behind the
// endpoint table, the origins allowed in, the limits of every request and
// connection, and the budget of start bodies.

#include <string>
#include <vector>

#include "callers/caller_policy.hpp"
#include "control_api/body_budget.hpp"
#include "control_api/endpoints.hpp"
#include "control_api/limits.hpp"

namespace quorvex::control_api {

struct ControlApi {
    Handlers handlers;
    // Web pages of these origins may use the service (a client application
    // whose user interface is itself a web view); fixed at build time.
    std::vector<std::string> allowed_origins;
    // Who may drive and read the core; fixed at build time.
    callers::CallerPolicy caller_policy = {};
    // The HTTP layer's bounds and deadlines come from here too.
    Limits limits = {};
    // Start bodies being received, and the starts they become, hold at most
    // this much memory together; each body reserves what it may need, within
    // its caller's share.
    StartBodyBudget start_body_budget{limits.start_body_budget, limits.start_budget_wait_timeout};
};

}  // namespace quorvex::control_api
