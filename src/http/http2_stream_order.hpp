#pragma once

// The order in which an HTTP/2 client opens streams: every new one must have an
// identifier above all earlier ones (RFC 9113, section 5.1.1). nghttp2 quietly
// ignores a HEADERS frame that breaks it, so the connection checks each one
// itself and ends a connection that breaks it.

#include <cstddef>
#include <cstdint>
#include <map>

namespace quorvex::http {

// A HEADERS frame below the highest identifier is fine on a stream the client
// opened before (trailers, possibly racing a reset), and a violation on one it
// skipped. The skipped ranges are kept, the newest `remembered_gaps` of them
// (TransportLimits::http2_remembered_stream_gaps); a HEADERS frame in an older
// gap is let through, as nghttp2 would.
class StreamOrder {
public:
    explicit StreamOrder(std::size_t remembered_gaps) : remembered_gaps_(remembered_gaps) {}

    // False when a HEADERS frame on `id` breaks the order.
    bool accept_headers(std::int64_t id);

private:
    void remember_gap(std::int64_t first, std::int64_t last);

    std::size_t remembered_gaps_;
    std::int64_t highest_ = -1;                  // -1: the first client stream, 1, needs no gap
    std::map<std::int64_t, std::int64_t> gaps_;  // first to last identifier skipped
};

}  // namespace quorvex::http
