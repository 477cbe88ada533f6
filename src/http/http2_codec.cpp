// The nghttp2 session of one connection: its callbacks, which forward to the
// connection, its settings, and the reply headers it submits.

#include "http/http2_codec.hpp"

#include <array>
#include <charconv>

#include <nghttp2/nghttp2.h>

namespace quorvex::http {

// Debian 12 ships nghttp2 1.52, whose session API takes ssize_t lengths; the
// "...2" variants with nghttp2_ssize arrived later.

namespace {

// RFC 9113, section 6.5.2: what a field costs beyond its name and value.
constexpr std::size_t kFieldOverhead = 32;

bool is_request_head(const nghttp2_frame& frame) {
    return frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST;
}

std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

struct Http2Codec::Callbacks {
    static Http2Codec& codec(void* user_data) { return *static_cast<Http2Codec*>(user_data); }

    // Nothing may unwind through C: a throw fails the callback, and with it
    // the connection.
    template <class Callback>
    static int guarded(Callback&& callback) noexcept {
        try {
            return callback();
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    // Sees every frame header before nghttp2 acts on it, because nghttp2 quietly
    // ignores a HEADERS frame that would open a stream out of order.
    static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* header, void* user_data) {
        return guarded([&] {
            if (header->type != NGHTTP2_HEADERS) return 0;
            if (!codec(user_data).stream_order_.accept_headers(header->stream_id)) {
                nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
            }
            return 0;
        });
    }

    static int on_begin_headers(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user_data) {
        return guarded([&] {
            // Other header blocks are trailers on an open stream.
            if (is_request_head(*frame)) codec(user_data).events_.request_begins(frame->hd.stream_id);
            return 0;
        });
    }

    static int on_header(nghttp2_session* /*session*/, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                         std::uint8_t /*flags*/, void* user_data) {
        return guarded([&] {
            Http2Codec& self = codec(user_data);
            if (!self.may_decode(name_length + value_length + kFieldOverhead)) return int{NGHTTP2_ERR_PAUSE};
            if (!is_request_head(*frame)) return 0;
            // nghttp2 has already checked the pseudo-header fields and lowercased names.
            const bool kept = self.events_.request_field(frame->hd.stream_id, text_of(name, name_length),
                                                         text_of(value, value_length));
            // Far past the bound: the stream is reset, and nghttp2 skips the
            // rest of the block unchecked.
            return kept ? 0 : int{NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE};
        });
    }

    static int on_frame_recv(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user_data) {
        return guarded([&] {
            const std::int32_t id = frame->hd.stream_id;
            if (id == 0) return 0;  // the connection's own frames
            Http2CodecEvents& events = codec(user_data).events_;
            events.frame_arrived(id);
            const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
            if (is_request_head(*frame)) {
                events.request_head_ends(id, end_stream);
            } else if (end_stream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
                events.request_ends(id);  // the last DATA frame, or trailers
            }
            return 0;
        });
    }

    static int on_data_chunk_recv(nghttp2_session* /*session*/, std::uint8_t /*flags*/, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t length, void* user_data) {
        return guarded([&] {
            Http2Codec& self = codec(user_data);
            // The connection as a whole never holds the client back
            // (TransportLimits::http2_connection_window); streams do.
            nghttp2_session_consume_connection(self.session_, length);
            self.events_.body_arrives(stream_id, {data, length});
            return 0;
        });
    }

    // A reply may be complete before the request is (a body no endpoint reads, a
    // refusal): the client is then told to stop sending, without error, so that
    // it does not wait for the stream to end.
    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* /*user_data*/) noexcept {
        const bool ends_reply = (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
                                (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (ends_reply && nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session* /*session*/, std::int32_t stream_id, std::uint32_t /*error_code*/,
                               void* user_data) noexcept {
        codec(user_data).events_.stream_closed(stream_id);
        return 0;
    }

    static ssize_t read_reply_body(nghttp2_session* /*session*/, std::int32_t stream_id, std::uint8_t* buffer,
                                   std::size_t length, std::uint32_t* data_flags, nghttp2_data_source* /*source*/,
                                   void* user_data) noexcept {
        bool last = false;
        const auto copied = codec(user_data).events_.reply_bytes(stream_id, {buffer, length}, last);
        if (!copied) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (last) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(*copied);
    }
};

Http2Codec::Http2Codec(Http2CodecEvents& events, const TransportLimits& limits)
    : events_(events), limits_(limits), stream_order_(limits.http2_remembered_stream_gaps) {}

Http2Codec::~Http2Codec() {
    if (session_ != nullptr) nghttp2_session_del(session_);
}

bool Http2Codec::start(std::size_t max_head_size) {
    head_bound_ = max_head_size;
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Callbacks::on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::on_frame_send);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    // Window updates follow what the service has taken in (see consume).
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.http2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.http2_stream_window},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(max_head_size)},
    }};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, limits_.http2_connection_window) == 0;
}

bool Http2Codec::receive(std::span<const std::uint8_t> data) {
    received_ += data.size();
    return nghttp2_session_mem_recv(session_, data.data(), data.size()) >= 0;
}

bool Http2Codec::send(std::vector<std::uint8_t>& out, std::size_t chunk) {
    while (out.size() < chunk) {
        const std::uint8_t* data = nullptr;
        const auto length = nghttp2_session_mem_send(session_, &data);
        if (length < 0) return false;
        if (length == 0) break;
        out.insert(out.end(), data, data + length);
    }
    return true;
}

bool Http2Codec::wants_io() const {
    return nghttp2_session_want_read(session_) != 0 || nghttp2_session_want_write(session_) != 0;
}

// HPACK lets a byte name a large table entry, which nghttp2 has checked byte
// by byte before it gets here: the fields a connection makes the service
// decode are bounded by the bytes it sent. Past the bound: GOAWAY
// (ENHANCE_YOUR_CALM), nothing more is read, and the connection closes once
// the GOAWAY is out.
bool Http2Codec::may_decode(std::size_t field_size) {
    decoded_ += field_size;
    const std::uint64_t allowance = std::uint64_t{limits_.http2_header_decode_allowance_heads} * head_bound_;
    if (decoded_ <= allowance + limits_.http2_header_decode_ratio * received_) {
        return true;
    }
    if (!calmed_) {
        calmed_ = true;
        nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return false;
}

void Http2Codec::submit_reply(std::int32_t id, const control_api::Reply& reply, std::string_view date, bool with_body) {
    std::array<char, 8> status{};
    const auto status_end = std::to_chars(status.data(), status.data() + status.size(), reply.status).ptr;
    std::array<char, 24> length{};
    const auto length_end = std::to_chars(length.data(), length.data() + length.size(), reply.body_text().size()).ptr;

    std::array<nghttp2_nv, 4> headers{};  // no allocation per reply
    std::size_t count = 0;
    auto add = [&headers, &count](std::string_view name, std::string_view value) {
        headers.at(count++) = nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                                         const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                                         name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    add(":status", std::string_view(status.data(), status_end));
    if (!reply.content_type.empty()) add("content-type", reply.content_type);
    add("content-length", std::string_view(length.data(), length_end));
    add("date", date);

    nghttp2_data_provider provider{};
    provider.read_callback = &Callbacks::read_reply_body;
    // The session copies the header texts; the body is read from the stream later.
    if (nghttp2_submit_response(session_, id, headers.data(), count, with_body ? &provider : nullptr) != 0) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
}

void Http2Codec::cancel_stream(std::int32_t id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

void Http2Codec::say_goodbye() { nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR); }

void Http2Codec::consume(std::int32_t id, std::size_t bytes) { nghttp2_session_consume_stream(session_, id, bytes); }

}  // namespace quorvex::http
