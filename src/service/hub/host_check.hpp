#pragma once

// Loopback is the service's only access check, and DNS rebinding lets any web page
// reach 127.0.0.1:47890 under a name of its own. Requests that name any host but
// the loopback ones are therefore refused before the endpoint table.

#include <optional>
#include <string_view>

#include "service/hub/reply.hpp"

namespace quorvex::hub {

// True for "127.0.0.1", "localhost" (any case) and "[::1]", each with or without a
// port, and for a request that names no host at all (an HTTP/1.0 request without
// a Host header).
bool is_allowed_host(std::optional<std::string_view> host);

// Status 403, "The request's host is not allowed".
Reply host_not_allowed_reply();

}  // namespace quorvex::hub
