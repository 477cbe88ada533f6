#pragma once

// What every connection of the control API shares: the handlers behind the
// endpoint table and the clock of the `date` header.

#include <optional>
#include <string_view>

#include "service/hub/endpoints.hpp"
#include "service/hub/host_check.hpp"
#include "service/hub/http_date.hpp"

namespace quorvex::hub {

struct ControlApi {
    Handlers handlers;
    HttpDateClock date_clock;

    // The host check, then step one of the endpoint table.
    RouteOutcome answer_head(std::optional<std::string_view> host, const RequestHead& head) const {
        if (!is_allowed_host(host)) return host_not_allowed_reply();
        return route_request(head, handlers);
    }
};

}  // namespace quorvex::hub
