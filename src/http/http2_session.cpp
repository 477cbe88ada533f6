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

#include "control_api/request_flow.hpp"
#include "http/log_reply_ledger.hpp"

namespace quorvex::http {

using control_api::AwaitBudget;
using control_api::AwaitReply;
using control_api::FlowEvent;
using control_api::FlowStep;
using control_api::FlowWake;
using control_api::kTextContentType;
using control_api::ReceiveBody;
using control_api::RefuseBody;
using control_api::Reply;
using control_api::RequestFlow;
using control_api::RequestHead;
using control_api::RequestSource;

namespace asio = boost::asio;
using boost::system::error_code;

// Debian 12 ships nghttp2 1.52, whose session API takes ssize_t lengths; the
// "...2" variants with nghttp2_ssize arrived later.

namespace {

using Clock = std::chrono::steady_clock;

// Where a stream is on its way. Its request flow holds the protocol-neutral
// part (the budget, the body, the start or stop); these are HTTP/2's own.
enum class StreamState {
    receiving_head,  // header fields come in
    head_too_large,  // more fields come in than the head may hold: none is kept, the reply is 431
    in_flow,         // the request flow has the request: awaiting the budget, the body or its reply
    reply_ready,     // decided, but the client still sends: the reply goes when its request ends
    answered,        // the reply is submitted
    reset,           // reset by the service for taking too long
};

// Whether the client still sends on the stream (END_STREAM not seen yet).
enum class RequestSide { open, ended };

// One request stream: what the endpoint table needs of its head, its flow, and
// the reply once there is one.
struct Stream {
    // `now`: when the read that brought its HEADERS frame ended.
    Stream(control_api::ControlApi& api, platform::SharedCaller caller, Clock::time_point now)
        : opened(now), last_frame(now), flow(api, std::move(caller)) {}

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
    std::size_t head_size = 0;  // of the header fields so far

    StreamState state = StreamState::receiving_head;
    RequestSide request = RequestSide::open;
    Clock::time_point opened;
    Clock::time_point last_frame;

    RequestFlow flow;            // its head views point into the strings above
    std::size_t unconsumed = 0;  // start-body bytes received but not yet taken in (flow control)

    Reply reply;
    std::size_t reply_offset = 0;
    bool reply_pending = false;        // body bytes of the reply wait for the client's window
    Clock::time_point reply_progress;  // when the reply last moved on
    LogReplyHold log_hold;             // a `logs` reply's snapshot, counted until sent

    RequestHead head() const {
        return RequestHead{method, path, content_type ? std::optional<std::string_view>(*content_type) : std::nullopt};
    }
};

// The order in which a client opens streams: every new one must have an
// identifier above all earlier ones (RFC 9113, section 5.1.1). A HEADERS frame
// below the highest identifier is fine on a stream the client opened before
// (trailers, possibly racing a reset), and a violation on one it skipped. The
// skipped ranges are kept, the newest Limits::http2_remembered_stream_gaps of
// them; a HEADERS frame in an older gap is let through, as nghttp2 would.
class StreamOrder {
public:
    explicit StreamOrder(std::size_t remembered_gaps) : remembered_gaps_(remembered_gaps) {}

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
    void remember_gap(std::int64_t first, std::int64_t last) {
        if (remembered_gaps_ == 0) return;
        if (gaps_.size() >= remembered_gaps_) gaps_.erase(gaps_.begin());
        gaps_.emplace(first, last);
    }

    std::size_t remembered_gaps_;
    std::int64_t highest_ = -1;                  // -1: the first client stream, 1, needs no gap
    std::map<std::int64_t, std::int64_t> gaps_;  // first to last identifier skipped
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
public:
    Http2Session(ConnectionSocket socket, SessionContext& shared, platform::SharedCaller caller, ConnectionSlot slot)
        : slot_(std::move(slot)),
          socket_(std::move(socket)),
          idle_timer_(socket_.get_executor()),
          stream_order_(shared.api.limits.http2_remembered_stream_gaps),
          shared_(shared),
          caller_(std::move(caller)),
          limits_(shared.api.limits) {}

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
        slot_.set_closer([weak = weak_from_this(), executor = socket_.get_executor()] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->close();
            });
        });
        socket_.non_blocking(true);  // for the writes of flush
        if (!create_session()) return close();
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.http2_max_concurrent_streams},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.http2_stream_window},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits_.max_head_size)},
        };
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return close();
        if (nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, limits_.http2_connection_window) !=
            0) {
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

    // False when the connection must close at once. A connection that made the
    // service decode too much (calmed_) stops being read, and closes once its
    // GOAWAY has been sent.
    bool receive(const std::uint8_t* data, std::size_t size) {
        received_ += size;
        const auto consumed = nghttp2_session_mem_recv(session_, data, size);
        return consumed >= 0;
    }

    // One timer for every deadline of the connection.
    void watch() {
        idle_timer_.expires_after(limits_.http2_watch_interval);
        idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || !self->socket_.is_open()) return;
            self->guarded([&] { self->on_watch(); });
        });
    }

    void on_watch() {
        const auto now = Clock::now();
        if (writing_ && now - write_started_ >= limits_.http2_stalled_write_timeout) return close();
        bool reset = false;
        for (auto& [id, s] : streams_) {
            // A reply that the client's flow-control window keeps shut is given
            // up like a write the client does not take in; its snapshot goes.
            if (s.state == StreamState::answered && s.reply_pending &&
                now - s.reply_progress >= limits_.http2_stalled_write_timeout) {
                give_up_reply(id, s);
                reset = true;
            }
        }
        if (streams_.empty() && now - last_read_ >= limits_.idle_timeout) {
            // GOAWAY, then the session wants nothing more and the flush closes.
            nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
            return flush();
        }
        for (auto& [id, s] : streams_) {
            // The client's deadlines run while it still sends, except while the
            // stream waits for the service's budget.
            if (s.request == RequestSide::ended || s.state == StreamState::reset || s.flow.awaits_budget()) continue;
            if (now - s.last_frame >= limits_.http2_stalled_request_timeout ||
                now - s.opened >= limits_.http2_request_timeout) {
                s.state = StreamState::reset;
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
                if (self->socket_.is_open() && !self->calmed_) self->do_read();
            });
        });
    }

    // Resets a stream whose reply cannot progress, and lets its body go.
    void give_up_reply(std::int32_t id, Stream& s) {
        s.state = StreamState::reset;
        s.reply_pending = false;
        s.log_hold.reset();
        s.reply = Reply{};
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }

    // Writes whatever the session wants to send; one write at a time.
    void flush() {
        // Idle, the first to go when its caller needs room, while no stream is open.
        slot_.set_idle(streams_.empty());
        if (writing_ || !socket_.is_open()) return;
        for (;;) {
            write_buffer_.clear();
            // One write takes a bounded part of what the session would send: the
            // rest stays where it is (a shared snapshot), not copied per connection.
            while (write_buffer_.size() < limits_.http2_write_chunk) {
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
            // What the socket takes at once (usually all) is written within
            // this turn of the runtime; only the rest waits for the socket.
            error_code ec;
            const std::size_t written = socket_.write_some(asio::buffer(write_buffer_), ec);
            if (ec && ec != asio::error::would_block) return close();
            if (!ec && written == write_buffer_.size()) {
                // The session had no more: a last look at whether it is done.
                if (write_buffer_.size() < limits_.http2_write_chunk) continue;
                // It may have more: that goes in a later turn, so that one large
                // reply does not hold up this thread's other connections.
                asio::post(socket_.get_executor(),
                           [self = shared_from_this()] { self->guarded([&] { self->flush(); }); });
                return;
            }
            writing_ = true;
            write_started_ = Clock::now();
            asio::async_write(socket_, asio::buffer(write_buffer_) + (ec ? 0 : written),
                              [self = shared_from_this()](error_code e, std::size_t) {
                                  self->writing_ = false;
                                  if (e) return self->close();
                                  self->guarded([&] { self->flush(); });
                              });
            return;
        }
    }

    void close() noexcept {
        for (auto& [id, s] : streams_) {
            s.flow.cancel();
            s.log_hold.reset();
        }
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

    // The head is complete: the flow takes it from here.
    void on_request_head(std::int32_t id, Stream& s) {
        if (s.state == StreamState::head_too_large) {
            return answer(id, s, Reply{431, kTextContentType, "The request's head is too large"});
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
        s.state = StreamState::in_flow;
        StreamHost host{*this, id};
        act(id, s, s.flow.begin(source, s.head(), s.content_length, host));
    }

    // Does what the stream's flow says comes next.
    void act(std::int32_t id, Stream& s, FlowStep step) {
        // Refused before or while it is received: the client is told to stop sending.
        if (auto* refusal = std::get_if<RefuseBody>(&step)) return answer(id, s, std::move(refusal->reply));
        if (auto* reply = std::get_if<Reply>(&step)) {
            Reply counted = count_log_reply(s, std::move(*reply));
            // Answering while the client still sends would leave some clients
            // waiting for a stream that they still send on.
            if (s.request == RequestSide::open) {
                s.state = StreamState::reply_ready;
                s.reply = std::move(counted);
                return;
            }
            return answer(id, s, std::move(counted));
        }
        if (!std::holds_alternative<ReceiveBody>(step)) return;  // AwaitBudget, AwaitReply: a wake follows
        // The start body may now be taken in: what arrived while the stream
        // waited, and from now on whatever arrives.
        nghttp2_session_consume_stream(session_, id, std::exchange(s.unconsumed, 0));
        // The wait was the service's, not the client's.
        s.opened = s.last_frame = Clock::now();
        if (s.request == RequestSide::ended) {
            StreamHost host{*this, id};
            act(id, s, s.flow.end_body(host));
        }
    }

    // Brings the asynchronous steps of a stream's flow back to the connection.
    // A connection that has gone lets go of them: a reservation goes back to the
    // budget at once, and a reply is dropped.
    struct StreamHost final : control_api::FlowHost {
        StreamHost(Http2Session& session, std::int32_t id) : session(session), id(id) {}
        FlowWake wake() override {
            return [weak = session.weak_from_this(), id = id](FlowEvent event) {
                const auto self = weak.lock();
                if (!self) return;
                const auto executor = self->socket_.get_executor();
                asio::post(executor, [self, id, event = std::move(event)]() mutable {
                    self->guarded([&] { self->on_flow_event(id, std::move(event)); });
                });
            };
        }
        Http2Session& session;
        std::int32_t id;
    };

    void on_flow_event(std::int32_t id, FlowEvent event) {
        // Stream identifiers are never reused within a connection: a stream found
        // under `id` is the one that waited.
        Stream* s = stream(id);
        if (s == nullptr || s->state != StreamState::in_flow || !socket_.is_open()) return;
        auto step = s->flow.resume(std::move(event));
        if (!step) return;
        act(id, *s, std::move(*step));
        flush();
    }

    // The client has sent its last frame on the stream.
    void on_request_end(std::int32_t id, Stream& s) {
        s.request = RequestSide::ended;
        if (s.state == StreamState::reply_ready) return answer(id, s, std::move(s.reply));
        // A body still waiting for the budget ends once it is let in.
        if (s.state != StreamState::in_flow || s.flow.awaits_budget() || !s.flow.takes_body()) return;
        StreamHost host{*this, id};
        act(id, s, s.flow.end_body(host));
    }

    // A `logs` reply holds its snapshot until sent: counted per caller and in
    // total, and refused with 503 past either bound (docs/api.md).
    Reply count_log_reply(Stream& s, Reply reply) {
        if (!reply.shared_body) return reply;
        share_unsent_body(reply.shared_body);
        auto hold = shared_.log_replies.hold(caller_ ? caller_->account : std::string(), reply.shared_body);
        if (!hold) return Reply{503, kTextContentType, std::string(kLogRepliesBusy)};
        s.log_hold = std::move(*hold);
        return reply;
    }

    void answer(std::int32_t id, Stream& s, Reply reply) {
        s.state = StreamState::answered;
        s.reply = std::move(reply);
        const auto date = shared_.date_clock.now();
        std::array<char, 8> status{};
        const auto status_end = std::to_chars(status.data(), status.data() + status.size(), s.reply.status).ptr;
        std::array<char, 24> length{};
        const auto length_end =
            std::to_chars(length.data(), length.data() + length.size(), s.reply.body_text().size()).ptr;

        std::array<nghttp2_nv, 4> headers{};  // no allocation per reply
        std::size_t count = 0;
        auto add = [&headers, &count](std::string_view name, std::string_view value) {
            headers.at(count++) =
                nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                           const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
                           value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        add(":status", std::string_view(status.data(), status_end));
        if (!s.reply.content_type.empty()) add("content-type", s.reply.content_type);
        add("content-length", std::string_view(length.data(), length_end));
        add("date", as_view(date));

        nghttp2_data_provider provider{};
        provider.read_callback = &Http2Session::read_reply_body;
        // A reply to HEAD announces its length but carries no body.
        const bool has_body = s.method != "HEAD";
        s.reply_pending = has_body && !s.reply.body_text().empty();
        s.reply_progress = Clock::now();
        if (!has_body) s.log_hold.reset();
        // The session copies the header texts; the body is read from the stream later.
        if (nghttp2_submit_response(session_, id, headers.data(), count, has_body ? &provider : nullptr) !=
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
            self.streams_.try_emplace(id, self.shared_.api, self.caller_, self.last_read_);
            return 0;
        });
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                         std::size_t name_length, const std::uint8_t* value_data, std::size_t value_length,
                         std::uint8_t /*flags*/, void* user_data) {
        return callback_guarded([&] {
            if (!self_of(user_data).may_decode(name_length + value_length + 32)) return int{NGHTTP2_ERR_PAUSE};
            return store_header(frame, name_data, name_length, value_data, value_length, user_data);
        });
    }

    // HPACK lets a byte name a large table entry, which nghttp2 has checked byte
    // by byte before it gets here: the fields a connection makes the service
    // decode are bounded by the bytes it sent. Past the bound: GOAWAY
    // (ENHANCE_YOUR_CALM), nothing more is read, and the connection closes once
    // the GOAWAY is out.
    bool may_decode(std::size_t field_size) {
        decoded_ += field_size;
        if (decoded_ <= limits_.http2_header_decode_allowance + limits_.http2_header_decode_ratio * received_) {
            return true;
        }
        if (!calmed_) {
            calmed_ = true;
            nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
        }
        return false;
    }

    static int store_header(const nghttp2_frame* frame, const std::uint8_t* name_data, std::size_t name_length,
                            const std::uint8_t* value_data, std::size_t value_length, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        Stream* s = self_of(user_data).stream(frame->hd.stream_id);
        if (s == nullptr) return 0;
        if (s->state != StreamState::receiving_head && s->state != StreamState::head_too_large) return 0;
        const auto& limits = self_of(user_data).limits_;
        // The head is bounded as on HTTP/1, counted as RFC 9113 counts a header
        // list: every field with 32 bytes of overhead. Far past the bound the
        // stream is reset, and nghttp2 skips the rest of the block unchecked.
        s->head_size += name_length + value_length + 32;
        if (s->head_size > limits.http2_head_reset_size) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        if (s->state == StreamState::head_too_large) return 0;
        if (s->head_size > limits.max_head_size) {
            s->state = StreamState::head_too_large;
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
        s->last_frame = last_read_;
        if (s->state == StreamState::answered || s->state == StreamState::reset) return 0;
        const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            if (end_stream) s->request = RequestSide::ended;
            on_request_head(frame->hd.stream_id, *s);
        } else if (end_stream && (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS)) {
            on_request_end(frame->hd.stream_id, *s);  // the last DATA frame, or trailers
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
        if (s != nullptr) s->last_frame = last_read_;
        if (s == nullptr || s->state != StreamState::in_flow || !s->flow.takes_body()) {
            // Bodies that no endpoint reads are discarded as they come.
            nghttp2_session_consume_stream(session_, stream_id, length);
            return 0;
        }
        if (!s->flow.append_body({reinterpret_cast<const char*>(data), length})) {
            // Too large: the client is told to stop sending, and the window it
            // used is given back.
            nghttp2_session_consume_stream(session_, stream_id, std::exchange(s->unconsumed, 0) + length);
            StreamHost host{*this, stream_id};
            act(stream_id, *s, s->flow.end_body(host));
            return 0;
        }
        // A stream that waits for the budget gets no more window: it can have
        // sent one stream window at most.
        if (s->flow.awaits_budget()) {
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
        if (Stream* s = self.stream(stream_id)) s->flow.cancel();
        self.streams_.erase(stream_id);
        return 0;
    }

    static ssize_t read_reply_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                                   std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) noexcept {
        Stream* s = self_of(user_data).stream(stream_id);
        if (s == nullptr || s->state != StreamState::answered) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view body = s->reply.body_text();
        const std::size_t n = std::min(length, body.size() - s->reply_offset);
        std::memcpy(buffer, body.data() + s->reply_offset, n);
        s->reply_offset += n;
        if (n != 0) s->reply_progress = Clock::now();
        if (s->reply_offset == body.size()) {
            *data_flags |= NGHTTP2_DATA_FLAG_EOF;
            s->reply_pending = false;
            s->reply.shared_body.reset();
            s->log_hold.reset();
        }
        return static_cast<ssize_t>(n);
    }

    ConnectionSlot slot_;  // first: given back last, once the rest has gone
    ConnectionSocket socket_;
    ConnectionTimer idle_timer_;
    // When the latest read ended: the time of every frame it brought, so that
    // the frames of one read cost one look at the clock.
    Clock::time_point last_read_ = Clock::now();
    Clock::time_point write_started_;
    StreamOrder stream_order_;
    SessionContext& shared_;
    const platform::SharedCaller caller_;  // of the connection: every stream's
    const control_api::Limits& limits_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, Stream> streams_;
    std::array<std::uint8_t, std::size_t{16} * 1024> read_buffer_{};
    std::vector<std::uint8_t> write_buffer_;
    bool writing_ = false;
    std::uint64_t received_ = 0;  // bytes the client has sent
    std::uint64_t decoded_ = 0;   // bytes of header fields decoded for it, 32 of overhead each
    bool calmed_ = false;         // it made the service decode too much: GOAWAY, nothing more is read
};

}  // namespace

void start_http2_session(ConnectionSocket socket, boost::beast::flat_buffer buffer, SessionContext& shared,
                         platform::SharedCaller caller, ConnectionSlot slot) {
    std::make_shared<Http2Session>(std::move(socket), shared, std::move(caller), std::move(slot))
        ->start(std::move(buffer));
}

}  // namespace quorvex::http
