#pragma once

// The nghttp2 side of an HTTP/2 connection: owns the library's session, turns
// its C callbacks into calls on the connection (Http2CodecEvents), and keeps
// what only the frames tell: the order in which streams open, and how much
// header decoding the client has made the service do.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "control_api/reply.hpp"
#include "http/http2_stream_order.hpp"
#include "http/transport_limits.hpp"

struct nghttp2_session;

namespace quorvex::http {

// What the connection does with what the client sends. Called only from inside
// Http2Codec::receive and Http2Codec::send. A call may throw: the codec turns
// the throw into the end of the connection, as nothing may unwind through C.
class Http2CodecEvents {
public:
    // A request opens stream `id`.
    virtual void request_begins(std::int32_t id) = 0;
    // One header field of the request on `id` (pseudo-header fields too; names
    // in lowercase). False: the head is far too large, and the stream is reset.
    virtual bool request_field(std::int32_t id, std::string_view name, std::string_view value) = 0;
    // Every frame on a stream, once whole.
    virtual void frame_arrived(std::int32_t id) = 0;
    // The request's head on `id` is complete; `ends_request` when no body follows.
    virtual void request_head_ends(std::int32_t id, bool ends_request) = 0;
    // The request on `id` ends with its last DATA frame, or with trailers.
    virtual void request_ends(std::int32_t id) = 0;
    // Bytes of the request body on `id`. The connection's window has been given
    // back already; the stream's is given back by Http2Codec::consume.
    virtual void body_arrives(std::int32_t id, std::span<const std::uint8_t> bytes) = 0;
    // The stream has closed, whichever side ended it.
    virtual void stream_closed(std::int32_t id) noexcept = 0;
    // The next bytes of the reply body on `id`, copied into `buffer`; `last` once
    // they end it. Nothing when `id` has no reply being sent.
    virtual std::optional<std::size_t> reply_bytes(std::int32_t id, std::span<std::uint8_t> buffer,
                                                   bool& last) noexcept = 0;

protected:
    ~Http2CodecEvents() = default;
};

class Http2Codec {
public:
    Http2Codec(Http2CodecEvents& events, const TransportLimits& limits);
    ~Http2Codec();
    Http2Codec(const Http2Codec&) = delete;
    Http2Codec& operator=(const Http2Codec&) = delete;

    // Creates the session and queues the service's SETTINGS (`max_head_size`
    // as the header list size it takes) and connection window. False when it
    // cannot.
    bool start(std::size_t max_head_size);

    // Feeds bytes from the client. False when the connection must close at
    // once. A client that made the service decode too much (calmed) is sent
    // GOAWAY and is not to be read any more.
    bool receive(std::span<const std::uint8_t> data);
    [[nodiscard]] bool calmed() const { return calmed_; }

    // Appends to `out` what the session wants to send, up to about `chunk`
    // bytes: the rest stays in the session (a shared snapshot, say), not copied
    // per connection. False on a failure that ends the connection.
    bool send(std::vector<std::uint8_t>& out, std::size_t chunk);
    // Whether the session still wants to read or to write: a connection that
    // wants neither is done.
    [[nodiscard]] bool wants_io() const;

    // Submits `reply` on stream `id`: status, content type, length and `date`,
    // then its body (read through Http2CodecEvents::reply_bytes) unless
    // `with_body` is false, as for a reply to HEAD. A reply that cannot be
    // submitted resets the stream (INTERNAL_ERROR).
    void submit_reply(std::int32_t id, const control_api::Reply& reply, std::string_view date, bool with_body);
    // Resets stream `id` (RST_STREAM, CANCEL).
    void cancel_stream(std::int32_t id);
    // GOAWAY without error: the connection closes once it is out.
    void say_goodbye();
    // Gives `bytes` of stream `id`'s window back to the client.
    void consume(std::int32_t id, std::size_t bytes);

private:
    struct Callbacks;  // nghttp2's callbacks, friends of the codec

    // Whether the client may make the service decode `field_size` more bytes
    // of header fields; past the bound the client is calmed.
    bool may_decode(std::size_t field_size);

    Http2CodecEvents& events_;
    const TransportLimits& limits_;
    nghttp2_session* session_ = nullptr;
    StreamOrder stream_order_;
    std::size_t head_bound_ = 0;  // the head bound that start() was given
    std::uint64_t received_ = 0;  // bytes the client has sent
    std::uint64_t decoded_ = 0;   // bytes of header fields decoded for it, 32 of overhead each
    bool calmed_ = false;         // it made the service decode too much: GOAWAY, nothing more is read
};

}  // namespace quorvex::http
