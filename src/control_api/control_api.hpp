#pragma once

// What every connection of the control API shares: the handlers behind the
// endpoint table, the origins allowed in, the limits of every request and
// connection, and the budget of start bodies.

#include <string>
#include <vector>

#include "callers/audit_trail.hpp"
#include "callers/caller_policy.hpp"
#include "callers/limits.hpp"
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
    // The HTTP layer's bounds and deadlines of requests come from here too.
    Limits limits = {};
    // What one caller may hold: connections, unsent replies, start bodies.
    callers::Limits caller_limits = {};
    // Start bodies being received, and the starts they become, hold at most
    // caller_limits.start_body_budget together; each body reserves what it may
    // need, within its caller's share. Its waits end on the executor that the
    // service host gives it (run_deadlines_on).
    StartBodyBudget start_body_budget{caller_limits};
    // Where a caller the policy turns away is recorded; the service host always
    // sets it, tests that do not look at the trail may leave it out.
    callers::AuditTrail* audit_trail = nullptr;
};

}  // namespace quorvex::control_api
