#pragma once

// Every bound and deadline of the control API, and those of the HTTP layer that
// concern requests and callers, in one place: the service host takes the
// defaults, tests inject short ones. The transport's own (the listening queue,
// HTTP/2's streams, windows and frames) are http::TransportLimits.

#include <chrono>
#include <cstddef>
#include <cstdint>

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
    // Start bodies being received, and the path and argument of the starts they
    // become, across every connection: a crowd of clients can make the service
    // hold at most eight whole bodies; the others wait their turn (see the
    // start-body budget below).
    std::size_t start_body_budget = 8 * max_start_body_size;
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

    // ======================================================================
    // -- What one caller may hold, so that no caller can take the service
    //    from the others. A caller is an account (callers::Caller::account):
    //    every connection of one account counts against the same bounds.

    // Connections of one caller at once. A client application uses a handful;
    // 128 still lets one caller run a hundred requests side by side (as many as
    // an HTTP/2 connection has streams; the tests start a hundred cores at
    // once), and keeps one caller far below the total. Past it the caller's
    // connection that has been idle longest closes to make room; with none idle
    // the new connection closes at once.
    std::size_t max_connections_per_caller = 128;
    // Connections of every caller together. The service host derives it from
    // the descriptor limit (connection_cap_for); this default is the ceiling.
    // Past it the connection idle longest of the caller holding the most closes.
    std::size_t max_connections = 8192;
    // The total cap for a descriptor limit: a quarter of the descriptors, and at
    // least 64, stay for everything else the service opens (the cores' pipes,
    // pipes that a core's descendants keep open, the store, files being hashed,
    // the runtime's own); and never more than 8192 connections, which already
    // cost some 50 MiB at the most a connection can make the service hold idle.
    static constexpr std::size_t connection_cap_for(std::uint64_t descriptor_limit) {
        const std::uint64_t reserve = descriptor_limit / 4 > 64 ? descriptor_limit / 4 : 64;
        const std::uint64_t left = descriptor_limit > reserve + 1 ? descriptor_limit - reserve : 1;
        return left < 8192 ? static_cast<std::size_t>(left) : 8192;
    }
    // After a peak of at least this many connections, the service hands its
    // free memory back to the system when the count falls to the low-water
    // mark, and once more when it reaches zero: not after every request (a
    // client application keeps a handful of connections).
    std::size_t memory_return_connections_peak = 32;
    std::size_t memory_return_connections_low = 8;
    // ...and once more this long after each of those: what the crowd's last
    // requests still held then (a reply being written, a core its last stop
    // ended) has gone by now.
    Duration memory_return_delay = std::chrono::seconds(1);

    // Bytes of `logs` replies not yet sent, per caller and in total. A snapshot
    // that several replies share counts once per caller holding it and once in
    // the total. A full ring renders to 6.4 MiB: one caller may hold two
    // changing snapshots at once (16 MiB), all callers six (48 MiB). A reply
    // that does not fit gets 503 at once (see docs/api.md): a client reads one
    // reply at a time and never meets it.
    std::size_t log_reply_bytes_per_caller = std::size_t{16} * 1024 * 1024;
    std::size_t log_reply_bytes = std::size_t{48} * 1024 * 1024;
    // Once unsent log replies held at least this much, the service hands its
    // free memory back to the system when they all have gone.
    std::size_t memory_return_log_bytes = std::size_t{8} * 1024 * 1024;

    // -- The start-body budget, shared between callers
    //
    // A caller (an account, however many connections it opens) holds at most
    // half of start_body_budget, or an equal share of it when more than two
    // callers hold or wait, and always one body; waiting requests are served one
    // caller after the other. A body gives its bytes back once it has been
    // received; the start it becomes keeps its path and argument counted until
    // its reply.

    // A start that waits this long for room in the budget gets 503. A local
    // client sends a whole body in milliseconds, so a wait this long means that
    // others hold the room with bodies they send slowly; ten seconds fits in the
    // timeouts a client sets for a start, which can then tell its user why.
    Duration start_budget_wait_timeout = std::chrono::seconds(10);
};

}  // namespace quorvex::control_api
