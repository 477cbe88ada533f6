#pragma once

// What every connection of the listener shares: the control API that answers
// the requests and the clock of the `date` header. Owned by the service host,
// which keeps it alive until every thread that serves connections has ended.

#include "control_api/control_api.hpp"
#include "http/http_date.hpp"

namespace quorvex::http {

struct SessionContext {
    control_api::ControlApi& api;
    HttpDateClock date_clock;
};

}  // namespace quorvex::http
