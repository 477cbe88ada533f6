#pragma once

// The transport's own bounds and deadlines: how long a peer may keep a
// connection waiting, the listening socket's queue, HTTP/1's read-ahead and
// HTTP/2's streams, windows, frames and header decoding. What a request may make
// the service hold is the control API's (control_api::Limits); what a caller may
// hold, callers::Limits. The service host takes the defaults, tests inject
// short ones.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvex::http {

struct TransportLimits {
    using Duration = std::chrono::milliseconds;

    // Connections the system queues before the service accepts them: more than
    // one client application ever opens at once.
    int listen_backlog = 128;
    // An accept error that is not about one connection (out of descriptors, say)
    // is retried after this pause rather than in a busy loop.
    Duration accept_retry_delay = std::chrono::seconds(1);

    // -- How long a peer may keep a connection waiting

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

    // -- HTTP/1

    // What the read buffer holds beyond a head: the start of whatever follows it
    // in the same read. Body bytes pass through without piling up.
    std::size_t http1_read_ahead = std::size_t{4} * 1024;

    // -- HTTP/2

    // Streams a client may have open at once: far more than a client needs; each
    // one costs a little memory.
    std::uint32_t http2_max_concurrent_streams = 100;
    // Flow control keeps what a client can send ahead small: a stream may send
    // this much before the service has taken it in, and a start body is taken in
    // only as the start-body budget allows.
    std::uint32_t http2_stream_window = std::uint32_t{16} * 1024;
    // The connection as a whole is never what holds a client back.
    std::int32_t http2_connection_window = std::int32_t{1024} * 1024;
    // A request whose client sends nothing for this long is reset (CANCEL)...
    Duration http2_stalled_request_timeout = std::chrono::seconds(60);
    // ...and however it trickles, a request must be complete this long after its
    // first frame.
    Duration http2_request_timeout = std::chrono::minutes(5);
    // A write that the peer does not take in for this long ends the connection.
    Duration http2_stalled_write_timeout = std::chrono::seconds(60);
    // How often the deadlines above are looked at: one timer per connection
    // instead of one per stream and operation.
    Duration http2_watch_interval = std::chrono::seconds(1);
    // Ranges of stream identifiers that a client skipped, kept to tell a late
    // HEADERS frame on a skipped stream (an error) from one on an opened stream;
    // the oldest are forgotten first.
    std::size_t http2_remembered_stream_gaps = 1024;

    // HTTP/2 header blocks, reckoned from the head bound in force
    // (control_api::Limits::max_head_size, read at use so that an injected one
    // reaches them): HPACK lets one byte name a dynamic-table entry of up to
    // 4 KiB, and nghttp2 checks every byte of every field it hands over. A
    // block whose fields pass this many head bounds is reset (RST_STREAM) and
    // the rest of it goes unchecked; one between the bound and twice it still
    // gets its 431.
    std::size_t http2_head_reset_heads = 2;
    // A connection may make the service decode at most this many bytes of
    // header fields (counted as the head bound counts them) per byte it has
    // sent, beyond this many heads' worth; past it: GOAWAY
    // (ENHANCE_YOUR_CALM). A client that repeats the same headers in every
    // request decodes about 20 bytes per byte sent; a one-byte reference to a
    // 4 KiB entry, 4,000.
    std::size_t http2_header_decode_ratio = 64;
    std::size_t http2_header_decode_allowance_heads = 1;
    // What one write of an HTTP/2 connection takes from its session: more
    // waits in the session (a shared log snapshot is read as the window opens)
    // instead of a private copy of every reply in the write buffer.
    std::size_t http2_write_chunk = std::size_t{64} * 1024;
};

}  // namespace quorvex::http
