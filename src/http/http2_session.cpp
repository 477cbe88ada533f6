#include "http/http2_session.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace quorvex::http {

using control_api::AcceptedStart;
using control_api::BodyOutcome;
using control_api::BudgetReservation;
using control_api::RequestHead;
using control_api::RequestSource;
using control_api::Reply;
using control_api::RouteOutcome;
using control_api::SingleRefusal;
using control_api::StartParams;
using control_api::kMaxStartBodySize;
using control_api::refusal_reply;
using control_api::route_request;
using control_api::text_reply;
using control_api::RefusalKind;
using control_api::kTextContentType;

namespace asio = boost::asio;
using boost::system::error_code;

// Debian 12 ships nghttp2 1.52, whose session API takes ssize_t lengths; the
// "...2" variants with nghttp2_ssize arrived later.

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxConcurrentStreams = 100;
// A request head is bounded as on HTTP/1: a larger one gets 431.
constexpr std::size_t kHeadLimit = 16 * 1024;
// Flow control keeps what a client can send ahead small: a stream may send this
// much before the service has taken it in, and a start body is taken in only as
// the start-body budget allows. The connection as a whole is never held back.
constexpr std::uint32_t kStreamWindow = 16 * 1024;
constexpr std::int32_t kConnectionWindow = 1024 * 1024;
// A connection without streams that has been silent this long is closed.
constexpr std::chrono::seconds kIdleTimeout{60};
// A request whose client sends nothing for this long is reset; and however it
// trickles, a request must be complete this long after its first frame.
constexpr std::chrono::seconds kStalledRequestTimeout{60};
constexpr std::chrono::minutes kRequestTimeout{5};
// A write that the peer does not take in for this long ends the connection.
constexpr std::chrono::seconds kStalledWriteTimeout{60};
// How often the deadlines above are looked at.
constexpr std::chrono::seconds kWatchInterval{1};

// One request stream: what the endpoint table needs of its head, its body while
// a start request receives it, and the reply once there is one.
struct Stream {
    std::string method;
    std::string path;
    std::optional<std::string> authority;
    std::optional<std::string> host;
    bool several_hosts = false;
    std::optional<std::string> origin;
    bool several_origins = false;
    std::optional<std::string> fetch_site;
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> content_length;

    Clock::time_point opened = Clock::now();
    Clock::time_point last_frame = opened;

    bool request_ended = false;   // the client has sent END_STREAM
    bool receiving_body = false;  // the start endpoint waits for the body
    std::size_t head_size = 0;    // of the header fields so far
    bool head_too_large = false;  // nothing more of the head is kept
    bool answered = false;
    bool cancelled = false;                         // reset by the service for taking too long
    std::stop_source stop_start{std::nostopstate};  // of a start in progress for this stream
    bool awaiting_budget = false;                   // a start body waits for room in the start-body budget
    std::size_t unconsumed = 0;                     // body bytes received but not yet taken in (flow control)
    BudgetReservation reservation;
    // A reply that waits for the end of a body nobody reads: answering first
    // would leave some clients waiting for a stream that they still send on.
    std::optional<Reply> deferred;
    std::string body;

    Reply reply;
    std::size_t reply_offset = 0;

    RequestHead head() const {
        return RequestHead{method, path, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt};
    }
};

// The order in which a client opens streams: every new one must have an
// identifier above all earlier ones (RFC 9113, section 5.1.1). A HEADERS frame
// below the highest identifier is fine on a stream the client opened before
// (trailers, possibly racing a reset), and a violation on one it skipped. The
// skipped ranges are kept, the newest kRememberedGaps of them; a HEADERS frame in
// an older gap is let through, as nghttp2 would.
class StreamOrder {
public:
    // False when a HEADERS frame on `id` breaks the order.
    bool accept_headers(std::int64_t id) {
        if (id > highest_) {
            if (id > highest_ + 2) remember_gap(highest_ + 2, id - 2);
            highest_ = id;
            return true;
        }
        const auto gap = gaps_.upper_bound(id);  // the first gap that starts above id
        return gap == gaps_.begin() || id > std::prev(gap)->second;
    }

private:
    static constexpr std::size_t kRememberedGaps = 1024;

    void remember_gap(std::int64_t first, std::int64_t last) {
        if (gaps_.size() == kRememberedGaps) gaps_.erase(gaps_.begin());
        gaps_.emplace(first, last);
    }

    std::int64_t highest_ = -1;                  // -1: the first client stream, 1, needs no gap
    std::map<std::int64_t, std::int64_t> gaps_;  // first to last identifier skipped
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
public:
    Http2Session(ConnectionSocket socket, SessionContext& shared)
        : socket_(std::move(socket)), idle_timer_(socket_.get_executor()), shared_(shared) {}

    ~Http2Session() {
        if (session_ != nullptr) nghttp2_session_del(session_);
    }

    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    void start(boost::beast::flat_buffer buffer) {
        guarded([&] { begin(buffer); });
    }

private:
    // nghttp2's callbacks catch on their own (callback_guarded): nothing may
    // unwind through C.
    template <class Step>
    void guarded(Step&& step) noexcept {
        run_or_end_connection(std::forward<Step>(step), [this] { close(); });
    }

    template <class Callback>
    static int callback_guarded(Callback&& callback) noexcept {
        try {
            return callback();
        } catch (...) {
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
    }

    void begin(boost::beast::flat_buffer& buffer) {
        if (!create_session()) return close();
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeadLimit},
        };
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return close();
        if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) != 0) {
            return close();
        }
        if (!receive(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size())) return close();
        do_read();
        flush();
        watch();
    }

    bool create_session() {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Http2Session::on_begin_frame);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Session::on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Session::on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Session::on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Session::on_data_chunk_recv);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Session::on_stream_close);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2Session::on_frame_send);
        nghttp2_option* option = nullptr;
        if (nghttp2_option_new(&option) != 0) {
            nghttp2_session_callbacks_del(callbacks);
            return false;
        }
        // Window updates follow what the service has taken in (see store_body).
        nghttp2_option_set_no_auto_window_update(option, 1);
        const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        return rv == 0;
    }

    bool receive(const std::uint8_t* data, std::size_t size) {
        const auto consumed = nghttp2_session_mem_recv(session_, data, size);
        return consumed >= 0;
    }

    // One timer for every deadline of the connection.
    void watch() {
        idle_timer_.expires_after(kWatchInterval);
        idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || !self->socket_.is_open()) return;
            self->guarded([&] { self->on_watch(); });
        });
    }

    void on_watch() {
        const auto now = Clock::now();
        if (writing_ && now - write_started_ >= kStalledWriteTimeout) return close();
        if (streams_.empty() && now - last_read_ >= kIdleTimeout) {
            // GOAWAY, then the session wants nothing more and the flush closes.
            nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
            return flush();
        }
        bool reset = false;
        for (auto& [id, s] : streams_) {
            if (s.request_ended || s.cancelled || s.awaiting_budget) continue;
            if (now - s.last_frame >= kStalledRequestTimeout || now - s.opened >= kRequestTimeout) {
                s.cancelled = true;
                nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
                reset = true;
            }
        }
        if (reset) flush();
        watch();
    }

    void do_read() {
        socket_.async_read_some(asio::buffer(read_buffer_), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec) return self->close();
            self->guarded([&] {
                self->last_read_ = Clock::now();
                if (!self->receive(self->read_buffer_.data(), n)) return self->close();
                self->flush();
                if (self->socket_.is_open()) self->do_read();
            });
        });
    }

    // Writes whatever the session wants to send; one write at a time.
    void flush() {
        if (writing_ || !socket_.is_open()) return;
        write_buffer_.clear();
        for (;;) {
            const std::uint8_t* data = nullptr;
            const auto length = nghttp2_session_mem_send(session_, &data);
            if (length < 0) return close();
            if (length == 0) break;
            write_buffer_.insert(write_buffer_.end(), data, data + length);
        }
        if (write_buffer_.empty()) {
            if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) close();
            return;
        }
        writing_ = true;
        write_started_ = Clock::now();
        asio::async_write(socket_, asio::buffer(write_buffer_),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                              self->writing_ = false;
                              if (ec) return self->close();
                              self->guarded([&] { self->flush(); });
                          });
    }

    void close() noexcept {
        for (auto& [id, s] : streams_) s.stop_start.request_stop();
        error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        try {
            idle_timer_.cancel();
        } catch (...) {
            // Cancelling cannot fail in practice; a timer left waiting finds the
            // socket closed and ends.
        }
    }

    Stream* stream(std::int32_t id) {
        const auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : &it->second;
    }

    // The head is complete: answer, or wait for the body of a start request.
    void on_request_head(std::int32_t id, Stream& s) {
        if (s.head_too_large) {
            return answer(id, s, Reply{431, std::string(kTextContentType), "The request's head is too large"});
        }
        const auto view = [](const std::optional<std::string>& text) {
            return text ? std::optional<std::string_view>(*text) : std::nullopt;
        };
        const RequestSource source{
            .target = s.path,
            .host = s.authority ? view(s.authority) : view(s.host),
            .several_hosts = s.several_hosts || (s.authority && s.host && *s.authority != *s.host),
            .origin = view(s.origin),
            .several_origins = s.several_origins,
            .fetch_site = view(s.fetch_site),
        };
        RouteOutcome outcome = shared_.api.answer_head(source, s.head());
        if (auto* reply = std::get_if<Reply>(&outcome)) {
            if (!s.request_ended) {
                s.deferred = std::move(*reply);
                return;
            }
            return answer(id, s, std::move(*reply));
        }
        if (s.content_length && *s.content_length > kMaxStartBodySize) {
            // Refused before the body is read: the client is told to stop sending.
            return answer(id, s, refusal_reply(SingleRefusal{RefusalKind::body_too_large, {}}));
        }
        s.receiving_body = true;
        s.awaiting_budget = true;
        const std::size_t needed = s.content_length.value_or(kMaxStartBodySize);
        auto& budget = shared_.api.start_body_budget;
        budget.reserve(needed, [weak = weak_from_this(), id, needed, &budget] {
            BudgetReservation reservation(budget, needed);
            const auto self = weak.lock();
            if (!self) return;  // the connection has gone; the bytes go back
            const auto executor = self->socket_.get_executor();
            asio::post(executor, [self, id, reservation = std::move(reservation)]() mutable {
                self->guarded([&] { self->on_budget(id, std::move(reservation)); });
            });
        });
    }

    // The start body may now be taken in: what arrived while the stream waited,
    // and from now on whatever arrives.
    void on_budget(std::int32_t id, BudgetReservation reservation) {
        Stream* s = stream(id);
        if (s == nullptr || !s->awaiting_budget || !socket_.is_open()) return;
        s->reservation = std::move(reservation);
        s->awaiting_budget = false;
        nghttp2_session_consume_stream(session_, id, std::exchange(s->unconsumed, 0));
        // The wait was the service's, not the client's.
        s->opened = s->last_frame = Clock::now();
        if (s->request_ended) on_request_end(id, *s);
        flush();
    }

    void on_request_end(std::int32_t id, Stream& s) {
        if (s.deferred) return answer(id, s, std::move(*s.deferred));
        if (!s.receiving_body || s.awaiting_budget) return;
        s.receiving_body = false;
        BodyOutcome outcome = route_request(s.head(), std::move(s.body), shared_.api.handlers);
        if (auto* reply = std::get_if<Reply>(&outcome)) return answer(id, s, std::move(*reply));
        start(id, s, std::move(std::get<AcceptedStart>(outcome).params));
    }

    // The start runs away from this thread. A reset of the stream, or the end of
    // the connection, stops the hashing it asked for (see on_stream_close).
    void start(std::int32_t id, Stream& s, StartParams params) {
        s.stop_start = std::stop_source();
        shared_.api.handlers.handle_start(
            std::move(params), s.stop_start.get_token(), [self = shared_from_this(), id](std::string text) {
                const auto executor = self->socket_.get_executor();
                asio::post(executor, [self = std::move(self), id, text = std::move(text)]() mutable {
                    self->guarded([&] { self->on_started(id, std::move(text)); });
                });
            });
    }

    void on_started(std::int32_t id, std::string text) {
        // Stream identifiers are never reused within a connection: a stream found
        // under `id` is the one that asked.
        Stream* s = stream(id);
        if (s == nullptr || !socket_.is_open()) return;
        answer(id, *s, text_reply(std::move(text)));
        flush();
    }

    void answer(std::int32_t id, Stream& s, Reply reply) {
        s.answered = true;
        s.reservation.reset();  // the body, and the start it became, are done
        s.reply = std::move(reply);
        if (s.reply.shared_body) share_unsent_body(s.reply.shared_body);
        const auto date = shared_.date_clock.now();
        std::array<char, 8> status{};
        const auto status_end = std::to_chars(status.data(), status.data() + status.size(), s.reply.status).ptr;
        std::array<char, 24> length{};
        const auto length_end =
            std::to_chars(length.data(), length.data() + length.size(), s.reply.body_text().size()).ptr;

        std::vector<nghttp2_nv> headers;
        auto add = [&headers](std::string_view name, std::string_view value) {
            headers.push_back(nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                                         const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                                         name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        };
        add(":status", std::string_view(status.data(), status_end));
        if (!s.reply.content_type.empty()) add("content-type", s.reply.content_type);
        add("content-length", std::string_view(length.data(), length_end));
        add("date", as_view(date));

        nghttp2_data_provider provider{};
        provider.read_callback = &Http2Session::read_reply_body;
        // A reply to HEAD announces its length but carries no body.
        const bool has_body = s.method != "HEAD";
        // The session copies the header texts; the body is read from the stream later.
        if (nghttp2_submit_response(session_, id, headers.data(), headers.size(), has_body ? &provider : nullptr) !=
            0) {
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        }
    }

    // A connection holds at most one shared body that is not sent yet: a stream
    // that gets a newer one while an older one is still being sent on another
    // stream sends the older one too, which was the content a moment ago.
    void share_unsent_body(std::shared_ptr<const std::string>& body) {
        for (auto& [id, other] : streams_) {
            const auto& unsent = other.reply.shared_body;
            if (unsent && unsent != body) {
                body = unsent;
                return;
            }
        }
    }

    static Http2Session& self_of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

    // Sees every frame header before nghttp2 acts on it, because nghttp2 quietly
    // ignores a HEADERS frame that would open a stream out of order.
    static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* header, void* user_data) {
        return callback_guarded([&] {
            if (header->type != NGHTTP2_HEADERS) return 0;
            if (!self_of(user_data).stream_order_.accept_headers(header->stream_id)) {
                nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
            }
            return 0;
        });
    }

    static int on_begin_headers(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user_data) {
        return callback_guarded([&] {
            Http2Session& self = self_of(user_data);
            if (frame->hd.type != NGHTTP2_HEADERS) return 0;
            const std::int32_t id = frame->hd.stream_id;
            if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers on an open stream
            self.streams_.try_emplace(id);
            return 0;
        });
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                         std::size_t name_length, const std::uint8_t* value_data, std::size_t value_length,
                         std::uint8_t /*flags*/, void* user_data) {
        return callback_guarded(
            [&] { return store_header(frame, name_data, name_length, value_data, value_length, user_data); });
    }

    static int store_header(const nghttp2_frame* frame, const std::uint8_t* name_data, std::size_t name_length,
                            const std::uint8_t* value_data, std::size_t value_length, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Stream* s = self_of(user_data).stream(frame->hd.stream_id);
        if (s == nullptr || s->head_too_large) return 0;
        // The head is bounded as on HTTP/1, counted as RFC 9113 counts a header
        // list: every field with 32 bytes of overhead.
        s->head_size += name_length + value_length + 32;
        if (s->head_size > kHeadLimit) {
            s->head_too_large = true;
            return 0;
        }
        const std::string_view name(reinterpret_cast<const char*>(name_data), name_length);
        const std::string_view value(reinterpret_cast<const char*>(value_data), value_length);
        // nghttp2 has already checked the pseudo-headers and lowercased names.
        if (name == ":method") {
            s->method = value;
        } else if (name == ":path") {
            s->path = value;
        } else if (name == ":authority") {
            s->authority = value;
        } else if (name == "host") {
            if (s->host) s->several_hosts = true;
            s->host = value;
        } else if (name == "origin") {
            if (s->origin) s->several_origins = true;
            s->origin = value;
        } else if (name == "sec-fetch-site") {
            s->fetch_site = s->fetch_site ? std::string("several") : std::string(value);
        } else if (name == "content-type") {
            if (!s->content_type) s->content_type = value;
        } else if (name == "content-length") {
            std::uint64_t announced = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), announced);
            if (ec == std::errc{} && end == value.data() + value.size()) s->content_length = announced;
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        return callback_guarded([&] { return self_of(user_data).handle_frame(frame); });
    }

    int handle_frame(const nghttp2_frame* frame) {
        Stream* s = stream(frame->hd.stream_id);
        if (s == nullptr) return 0;
        s->last_frame = Clock::now();
        if (s->answered) return 0;
        const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            s->request_ended = end_stream;
            on_request_head(frame->hd.stream_id, *s);
        } else if (end_stream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
            s->request_ended = true;  // the last DATA frame, or trailers
            on_request_end(frame->hd.stream_id, *s);
        }
        return 0;
    }

    static int on_data_chunk_recv(nghttp2_session*, std::uint8_t /*flags*/, std::int32_t stream_id,
                                  const std::uint8_t* data, std::size_t length, void* user_data) {
        return callback_guarded([&] { return self_of(user_data).store_body(stream_id, data, length); });
    }

    int store_body(std::int32_t stream_id, const std::uint8_t* data, std::size_t length) {
        nghttp2_session_consume_connection(session_, length);
        Stream* s = stream(stream_id);
        if (s != nullptr) s->last_frame = Clock::now();
        if (s == nullptr || !s->receiving_body) {
            // Bodies that no endpoint reads are discarded as they come.
            nghttp2_session_consume_stream(session_, stream_id, length);
            return 0;
        }
        if (s->body.size() + length > kMaxStartBodySize) {
            s->receiving_body = false;
            s->awaiting_budget = false;
            s->body.clear();
            nghttp2_session_consume_stream(session_, stream_id, std::exchange(s->unconsumed, 0) + length);
            answer(stream_id, *s, refusal_reply(SingleRefusal{RefusalKind::body_too_large, {}}));
            return 0;
        }
        s->body.append(reinterpret_cast<const char*>(data), length);
        // A stream that waits for the budget gets no more window: it can have
        // sent kStreamWindow bytes at most.
        if (s->awaiting_budget) {
            s->unconsumed += length;
        } else {
            nghttp2_session_consume_stream(session_, stream_id, length);
        }
        return 0;
    }

    // A reply may be complete before the request is (a body no endpoint reads, a
    // refusal): the client is then told to stop sending, without error, so that
    // it does not wait for the stream to end.
    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) noexcept {
        const bool ends_reply = (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
                                (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (ends_reply && nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
        }
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t /*error_code*/,
                               void* user_data) noexcept {
        Http2Session& self = self_of(user_data);
        if (Stream* s = self.stream(stream_id)) s->stop_start.request_stop();
        self.streams_.erase(stream_id);
        return 0;
    }

    static ssize_t read_reply_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                                   std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) noexcept {
        Stream* s = self_of(user_data).stream(stream_id);
        if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view body = s->reply.body_text();
        const std::size_t n = std::min(length, body.size() - s->reply_offset);
        std::memcpy(buffer, body.data() + s->reply_offset, n);
        s->reply_offset += n;
        if (s->reply_offset == body.size()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            s->reply.shared_body.reset();
        }
        return static_cast<ssize_t>(n);
    }

    ConnectionSocket socket_;
    ConnectionTimer idle_timer_;
    Clock::time_point last_read_ = Clock::now();
    Clock::time_point write_started_;
    StreamOrder stream_order_;
    SessionContext& shared_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Stream> streams_;
    std::array<std::uint8_t, std::size_t{16} * 1024> read_buffer_{};
    std::vector<std::uint8_t> write_buffer_;
    bool writing_ = false;
};

}  // namespace

void start_http2_session(ConnectionSocket socket, boost::beast::flat_buffer buffer, SessionContext& shared) {
    std::make_shared<Http2Session>(std::move(socket), shared)->start(std::move(buffer));
}

}  // namespace quorvex::http
