#pragma once

// What every connection of the listener shares: the control API that answers
// the requests, the transport's limits, and what bounds each caller (its
// connections, its unsent log replies). Owned by the service host, which keeps
// it alive until every thread that serves connections has ended.

#include "callers/connection_registry.hpp"
#include "callers/log_reply_ledger.hpp"
#include "control_api/control_api.hpp"
#include "http/transport_limits.hpp"

namespace quorvex::http {

struct SessionContext {
    control_api::ControlApi& api;
    TransportLimits transport = {};
    // Both read their bounds from api.caller_limits.
    callers::ConnectionRegistry connections{api.caller_limits};
    callers::LogReplyLedger log_replies{api.caller_limits};
};

}  // namespace quorvex::http
