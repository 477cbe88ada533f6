#pragma once

// What every connection of the listener shares: the control API that answers
// the requests, the transport's limits, what bounds each caller (its
// connections, its unsent log replies), and the lookup of callers. Owned by the service host, which keeps
// it alive until every thread that serves connections has ended.

#include "callers/connection_registry.hpp"
#include "callers/identification.hpp"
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
    // Looks up each connection's caller by api.caller_policy. Null only in
    // tests that name every caller themselves (ListenerOptions::caller_lookup);
    // without either, every caller is unidentified and refused.
    callers::Identification* identification = nullptr;
};

}  // namespace quorvex::http
