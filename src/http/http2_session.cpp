#include "http/http2_session.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "callers/log_reply_ledger.hpp"
#include "control_api/request_flow.hpp"
#include "http/http2_codec.hpp"
#include "http/http2_stream.hpp"
#include "http/http2_stream_table.hpp"
#include "http/http_date.hpp"

namespace quorvex::http {

using control_api::AwaitBudget;
using control_api::AwaitReply;
using control_api::FlowEvent;
using control_api::FlowStep;
using control_api::FlowWake;
using control_api::kTextContentType;
using control_api::RefuseBody;
using control_api::Reply;

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

// The connection: its socket, its deadlines, and what each stream's request
// flow says comes next. The frames are the codec's, the streams the table's.
class Http2Session final : public std::enable_shared_from_this<Http2Session>, private Http2CodecEvents {
public:
    Http2Session(ConnectionSocket socket, SessionContext& shared, callers::SharedCaller caller,
                 callers::ConnectionSlot slot)
        : slot_(std::move(slot)),
          socket_(std::move(socket)),
          idle_timer_(socket_.get_executor()),
          shared_(shared),
          caller_(std::move(caller)),
          limits_(shared.api.limits),
          transport_(shared.transport),
          streams_(shared.transport),
          codec_(*this, shared.transport) {}

    Http2Session(const Http2Session&) = delete;
    Http2Session& operator=(const Http2Session&) = delete;

    void start(boost::beast::flat_buffer buffer) {
        guarded([&] { begin(buffer); });
    }

private:
    // The codec's callbacks catch on their own: nothing may unwind through C.
    template <class Step>
    void guarded(Step&& step) noexcept {
        run_or_end_connection(std::forward<Step>(step), [this] { close(); });
    }

    void begin(boost::beast::flat_buffer& buffer) {
        slot_.set_closer([weak = weak_from_this(), executor = socket_.get_executor()] {
            asio::post(executor, [weak] {
                if (auto self = weak.lock()) self->close();
            });
        });
        socket_.non_blocking(true);  // for the writes of flush
        if (!codec_.start(limits_.max_head_size)) return close();
        if (!codec_.receive({static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()})) return close();
        do_read();
        flush();
        watch();
    }

    // One timer for every deadline of the connection.
    void watch() {
        idle_timer_.expires_after(transport_.http2_watch_interval);
        idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || !self->socket_.is_open()) return;
            self->guarded([&] { self->on_watch(); });
        });
    }

    void on_watch() {
        const auto now = Clock::now();
        if (writing_ && now - write_started_ >= transport_.http2_stalled_write_timeout) return close();
        const auto cancel = [this](std::int32_t id) { codec_.cancel_stream(id); };
        bool reset = streams_.give_up_stalled_replies(now, cancel);
        if (streams_.empty() && now - last_read_ >= transport_.idle_timeout) {
            // GOAWAY, then the session wants nothing more and the flush closes.
            codec_.say_goodbye();
            return flush();
        }
        reset = streams_.reset_overdue_requests(now, cancel) || reset;
        if (reset) flush();
        watch();
    }

    // A connection that made the service decode too much (Http2Codec::calmed)
    // stops being read, and closes once its GOAWAY has been sent.
    void do_read() {
        socket_.async_read_some(asio::buffer(read_buffer_), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec) return self->close();
            self->guarded([&] {
                self->last_read_ = Clock::now();
                if (!self->codec_.receive(std::span(self->read_buffer_).first(n))) return self->close();
                self->flush();
                if (self->socket_.is_open() && !self->codec_.calmed()) self->do_read();
            });
        });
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
            if (!codec_.send(write_buffer_, transport_.http2_write_chunk)) return close();
            if (write_buffer_.empty()) {
                if (!codec_.wants_io()) close();
                return;
            }
            // What the socket takes at once (usually all) is written within
            // this turn of the runtime; only the rest waits for the socket.
            error_code ec;
            const std::size_t written = socket_.write_some(asio::buffer(write_buffer_), ec);
            if (ec && ec != asio::error::would_block) return close();
            if (!ec && written == write_buffer_.size()) {
                // The session had no more: a last look at whether it is done.
                if (write_buffer_.size() < transport_.http2_write_chunk) continue;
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
        streams_.let_go();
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

    // -- What the codec reports (Http2CodecEvents)

    void request_begins(std::int32_t id) override { streams_.open(id, shared_.api, caller_, last_read_); }

    bool request_field(std::int32_t id, std::string_view name, std::string_view value) override {
        Http2Stream* s = streams_.find(id);
        if (s == nullptr || s->state() != StreamState::receiving_head) return true;
        s->head.add_field(name, value);
        // The head is bounded as on HTTP/1 (RequestHead counts it as a header
        // list); far past the bound the stream is reset.
        return s->head.size() <= transport_.http2_head_reset_heads * limits_.max_head_size;
    }

    void frame_arrived(std::int32_t id) override {
        if (Http2Stream* s = streams_.find(id)) s->last_frame = last_read_;
    }

    // The head is complete: the flow takes it from here.
    void request_head_ends(std::int32_t id, bool ends_request) override {
        Http2Stream* s = live_stream(id);
        if (s == nullptr) return;
        if (ends_request) s->request = RequestSide::ended;
        if (s->head.too_large()) return answer(id, *s, control_api::head_too_large_reply());
        s->set_state(StreamState::in_flow);
        StreamHost host{*this, id};
        act(id, *s, s->flow.begin(s->head, host));
    }

    // The client has sent its last frame on the stream.
    void request_ends(std::int32_t id) override {
        Http2Stream* s = live_stream(id);
        if (s == nullptr) return;
        s->request = RequestSide::ended;
        if (s->state() == StreamState::reply_ready) return answer(id, *s, s->take_held_reply());
        // A body still waiting for the budget ends once it is let in.
        if (s->state() != StreamState::in_flow || s->flow.awaits_budget() || !s->flow.takes_body()) return;
        StreamHost host{*this, id};
        act(id, *s, s->flow.end_body(host));
    }

    void body_arrives(std::int32_t id, std::span<const std::uint8_t> bytes) override {
        Http2Stream* s = streams_.find(id);
        if (s != nullptr) s->last_frame = last_read_;
        if (s == nullptr || s->state() != StreamState::in_flow || !s->flow.takes_body()) {
            // Bodies that no endpoint reads are discarded as they come.
            codec_.consume(id, bytes.size());
            return;
        }
        if (!s->flow.append_body({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) {
            // Too large: the client is told to stop sending, and the window it
            // used is given back.
            codec_.consume(id, std::exchange(s->unconsumed, 0) + bytes.size());
            StreamHost host{*this, id};
            act(id, *s, s->flow.end_body(host));
            return;
        }
        // A stream that waits for the budget gets no more window: it can have
        // sent one stream window at most.
        if (s->flow.awaits_budget()) {
            s->unconsumed += bytes.size();
        } else {
            codec_.consume(id, bytes.size());
        }
    }

    void stream_closed(std::int32_t id) noexcept override { streams_.close(id); }

    std::optional<std::size_t> reply_bytes(std::int32_t id, std::span<std::uint8_t> buffer,
                                           bool& last) noexcept override {
        Http2Stream* s = streams_.find(id);
        if (s == nullptr || s->state() != StreamState::answered) return std::nullopt;
        return s->take_reply_bytes(buffer, last, Clock::now());
    }

    // A stream whose request the client may still move on: neither answered
    // nor reset by the service. Null for any other.
    Http2Stream* live_stream(std::int32_t id) {
        Http2Stream* s = streams_.find(id);
        if (s == nullptr || s->state() == StreamState::answered || s->state() == StreamState::reset) return nullptr;
        return s;
    }

    // -- The request flows

    // Does what the stream's flow says comes next.
    void act(std::int32_t id, Http2Stream& s, FlowStep step) {
        // Refused before or while it is received: the client is told to stop sending.
        if (auto* refusal = std::get_if<RefuseBody>(&step)) return answer(id, s, std::move(refusal->reply));
        if (auto* reply = std::get_if<Reply>(&step)) {
            Reply counted = count_log_reply(s, std::move(*reply));
            // Answering while the client still sends would leave some clients
            // waiting for a stream that they still send on.
            if (s.request == RequestSide::open) return s.hold_reply(std::move(counted));
            return answer(id, s, std::move(counted));
        }
        // A wake follows; until then a body may arrive within the stream's
        // window (see body_arrives).
        if (std::holds_alternative<AwaitBudget>(step) || std::holds_alternative<AwaitReply>(step)) return;
        // ReceiveBody: the start body may now be taken in, what arrived while
        // the stream waited, and from now on whatever arrives.
        codec_.consume(id, std::exchange(s.unconsumed, 0));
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
        Http2Stream* s = streams_.find(id);
        if (s == nullptr || s->state() != StreamState::in_flow || !socket_.is_open()) return;
        auto step = s->flow.resume(std::move(event));
        if (!step) return;
        act(id, *s, std::move(*step));
        flush();
    }

    // A `logs` reply holds its snapshot until sent: counted per caller and in
    // total, and refused with 503 past either bound (docs/api.md).
    Reply count_log_reply(Http2Stream& s, Reply reply) {
        if (!reply.shared_body) return reply;
        streams_.share_unsent_body(reply.shared_body);
        auto hold = shared_.log_replies.hold(caller_->account, reply.shared_body);
        if (!hold) return Reply{503, kTextContentType, std::string(callers::kLogRepliesBusy)};
        s.log_hold = std::move(*hold);
        return reply;
    }

    void answer(std::int32_t id, Http2Stream& s, Reply reply) {
        // A reply to HEAD announces its length but carries no body.
        const bool with_body = s.head.method() != "HEAD";
        s.answer(std::move(reply), with_body, Clock::now());
        codec_.submit_reply(id, s.reply(), as_view(http_date_now()), with_body);
    }

    callers::ConnectionSlot slot_;  // first: given back last, once the rest has gone
    ConnectionSocket socket_;
    ConnectionTimer idle_timer_;
    // When the latest read ended: the time of every frame it brought, so that
    // the frames of one read cost one look at the clock.
    Clock::time_point last_read_ = Clock::now();
    Clock::time_point write_started_;
    SessionContext& shared_;
    const callers::SharedCaller caller_;  // of the connection: every stream's
    const control_api::Limits& limits_;
    const TransportLimits& transport_;
    Http2StreamTable streams_;
    // After the streams, so destroyed before them: nothing nghttp2 does as its
    // session goes can meet a stream that has gone already.
    Http2Codec codec_;
    std::array<std::uint8_t, std::size_t{16} * 1024> read_buffer_{};
    std::vector<std::uint8_t> write_buffer_;
    bool writing_ = false;
};

}  // namespace

void start_http2_session(ConnectionSocket socket, boost::beast::flat_buffer buffer, SessionContext& shared,
                         callers::SharedCaller caller, callers::ConnectionSlot slot) {
    std::make_shared<Http2Session>(std::move(socket), shared, std::move(caller), std::move(slot))
        ->start(std::move(buffer));
}

}  // namespace quorvex::http
