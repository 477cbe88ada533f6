#pragma once

// What one request may make the service hold, whichever protocol carries it:
// the service host takes the defaults, tests inject small ones. What one caller
// may hold (connections, unsent replies, the start-body budget) is
// callers::Limits; the transport's own bounds and deadlines (how long a peer may
// keep a connection waiting, the listening queue, HTTP/2's streams, windows and
// frames) are http::TransportLimits.

#include <cstddef>

namespace quorvex::control_api {

struct Limits {
    // -- What one request may make the service hold

    // A request head (HTTP/1: request line and fields, all chunk extensions of a
    // body together, the trailer section; HTTP/2: the header list, 32 bytes of
    // overhead per field). A client of this service sends a few hundred bytes;
    // 16 KiB is what common servers allow, and bounds what a head costs.
    std::size_t max_head_size = std::size_t{16} * 1024;
    // A start body is two paths in JSON; 1 MiB is far more than any real one and
    // still cheap to hold. A larger body is refused with 413.
    std::size_t max_start_body_size = std::size_t{1024} * 1024;
    // A body that no endpoint reads is read and dropped up to this size, which
    // keeps the connection for the next request; a larger one costs more to read
    // than a new connection, so its connection closes after the reply.
    std::size_t discardable_body_size = std::size_t{64} * 1024;
};

}  // namespace quorvex::control_api
