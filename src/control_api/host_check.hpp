#pragma once

// Loopback is the service's only access check, and two kinds of web page could
// still reach 127.0.0.1:47890 through a user's browser: one under a name of its
// own that resolves to loopback (DNS rebinding), and one that simply sends a
// request there ("no-cors" fetches need no consent). Requests that name any host
// but the loopback ones, or that a browser made for a web page, are therefore
// refused before the endpoint table.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "control_api/reply.hpp"

namespace quorvex::control_api {

// True for "127.0.0.1", "localhost" (any case) and "[::1]", each with or without a
// port, and for a request that names no host at all (an HTTP/1.0 request without
// a Host header).
bool is_allowed_host(std::optional<std::string_view> host);

// Status 403, "The request's host is not allowed".
Reply host_not_allowed_reply();

// Status 403, "The caller is not allowed": the caller policy does not admit
// the account at the other end of the connection.
Reply caller_not_allowed_reply();

// What the host and origin checks look at in a request head.
struct RequestSource {
    std::string_view target;                                // an absolute-form target names a host too
    std::optional<std::string_view> host = std::nullopt;    // Host, or :authority on HTTP/2
    bool several_hosts = false;                             // more than one Host, or Host and :authority differ
    std::optional<std::string_view> origin = std::nullopt;  // the Origin header
    bool several_origins = false;
    std::optional<std::string_view> fetch_site = std::nullopt;  // the Sec-Fetch-Site header
};

// The refusal of a request whose host is ambiguous (400) or not loopback (403),
// or that a browser made for a web page whose origin is not in `allowed_origins`
// (403); nothing when the request may go on to the endpoint table. Browsers
// send Origin or Sec-Fetch-Site; native clients send neither.
std::optional<Reply> refuse_by_source(const RequestSource& source, std::span<const std::string> allowed_origins);

}  // namespace quorvex::control_api
