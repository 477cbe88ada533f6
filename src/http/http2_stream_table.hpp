#pragma once

// The open streams of one HTTP/2 connection, and what concerns them all: the
// deadlines of their requests and of their replies, and the one shared body a
// connection may hold unsent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "http/http2_stream.hpp"
#include "http/transport_limits.hpp"

namespace quorvex::http {

class Http2StreamTable {
public:
    using Clock = Http2Stream::Clock;
    // Tells the client that the service resets stream `id` (RST_STREAM, CANCEL).
    using ResetStream = std::function<void(std::int32_t id)>;

    explicit Http2StreamTable(const TransportLimits& limits) : limits_(limits) {}

    // A request opens stream `id` (identifiers are never reused within a
    // connection). `now`: when the read that brought it ended.
    Http2Stream& open(std::int32_t id, control_api::ControlApi& api, const callers::SharedCaller& caller,
                      Clock::time_point now);
    // Null when the stream is not (or no longer) open.
    Http2Stream* find(std::int32_t id);
    // The stream has closed: a start it still runs has lost its client.
    void close(std::int32_t id) noexcept;
    // The connection ends: every stream lets go of its start and its snapshot.
    void let_go() noexcept;
    [[nodiscard]] bool empty() const { return streams_.empty(); }

    // A reply that the client's flow-control window keeps shut is given up like
    // a write the client does not take in; its snapshot goes. True when a stream
    // was reset.
    bool give_up_stalled_replies(Clock::time_point now, const ResetStream& reset);
    // The client's deadlines run while it still sends, except while the stream
    // waits for the service's budget: a request that sends nothing for a while,
    // or that is not complete long after it began, is reset. True when a stream
    // was reset.
    bool reset_overdue_requests(Clock::time_point now, const ResetStream& reset);

    // A connection holds at most one shared body that is not sent yet: a stream
    // that gets a newer one while an older one is still being sent on another
    // stream sends the older one too, which was the content a moment ago.
    void share_unsent_body(std::shared_ptr<const std::string>& body) const;

private:
    const TransportLimits& limits_;
    std::map<std::int32_t, Http2Stream> streams_;
};

}  // namespace quorvex::http
