#pragma once

// Every bound and deadline of the control API, and those of the HTTP layer that
// concern requests, in one place: the service host takes the defaults, tests
// inject short ones. What one caller may hold (connections, unsent replies, the
// start-body budget) is callers::Limits; the transport's own (the listening
// queue, HTTP/2's streams, windows and frames) are http::TransportLimits.

#include <chrono>
#include <cstddef>

namespace quorvex::control_api {

struct Limits {
    using Duration = std::chrono::milliseconds;

    // -- What one request may make the service hold

    // A request head (HTTP/1: request line and fields, all chunk extensions of a
    // body together, the trailer section; HTTP/2: the header list, 32 bytes of
    // overhead per field). A client of this service sends a few hundred bytes;
    // 16 KiB is what common servers allow, and bounds what a head costs.
    std::size_t max_head_size = std::size_t{16} * 1024;
    // What the HTTP/1 read buffer holds beyond a head: the start of whatever
    // follows it in the same read. Body bytes pass through without piling up.
    std::size_t http1_read_ahead = std::size_t{4} * 1024;
    // A start body is two paths in JSON; 1 MiB is far more than any real one and
    // still cheap to hold. A larger body is refused with 413.
    std::size_t max_start_body_size = std::size_t{1024} * 1024;
    // A body that no endpoint reads is read and dropped up to this size, which
    // keeps the connection for the next request; a larger one costs more to read
    // than a new connection, so its connection closes after the reply.
    std::size_t discardable_body_size = std::size_t{64} * 1024;

    // -- How long a peer may keep the service waiting

    // A new connection that has not yet shown its protocol.
    Duration detection_timeout = std::chrono::seconds(60);
    // HTTP/1: idle between requests, or stalled inside one (head, body, reply);
    // HTTP/2: a connection without streams. Long enough for a client that keeps
    // a connection between requests a human makes, short enough not to pile up.
    Duration idle_timeout = std::chrono::seconds(60);
    // After a reply that leaves a body unread, the connection is half-closed and
    // the peer's bytes drained this long, so that closing does not reset the
    // connection before the peer has read the reply.
    Duration linger_timeout = std::chrono::seconds(2);
    // An accept error that is not about one connection (out of descriptors, say)
    // is retried after this pause rather than in a busy loop.
    Duration accept_retry_delay = std::chrono::seconds(1);
};

}  // namespace quorvex::control_api
