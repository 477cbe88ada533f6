#include "http/http1_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "callers/log_reply_ledger.hpp"
#include "control_api/request_flow.hpp"
#include "http/http1_reply.hpp"
#include "http/http_date.hpp"

namespace quorvex::http {

using control_api::AwaitBudget;
using control_api::AwaitReply;
using control_api::FlowEvent;
using control_api::FlowStep;
using control_api::FlowWake;
using control_api::HeadMeasure;
using control_api::kTextContentType;
using control_api::ReceiveBody;
using control_api::RefuseBody;
using control_api::Reply;
using control_api::RequestFlow;
using control_api::RequestHead;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// The body of a request as the parser delivers it: into the request flow when
// the start endpoint wants it, dropped otherwise. Nothing of it is kept here.
struct FlowBody {
    // A class with an initialiser, since the parser leaves a scalar body
    // uninitialised.
    struct value_type {
        RequestFlow* flow = nullptr;  // null: the bytes are dropped
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>& /*header*/, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& /*content_length*/, error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            ec = {};
            std::size_t taken = 0;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                if (body_.flow != nullptr &&
                    !body_.flow->append_body({static_cast<const char*>(buffer.data()), buffer.size()})) {
                    ec = http::error::body_limit;
                    break;
                }
                taken += buffer.size();
            }
            return taken;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

class Http1Session final : public std::enable_shared_from_this<Http1Session>, public control_api::FlowHost {
public:
    Http1Session(ConnectionSocket socket, beast::flat_buffer buffer, SessionContext& shared,
                 callers::SharedCaller caller, callers::ConnectionSlot slot)
        : slot_(std::move(slot)),
          account_(caller->account),
          socket_(std::move(socket)),
          deadline_timer_(socket_.get_executor()),
          buffer_(std::move(buffer)),
          shared_(shared),
          limits_(shared.api.limits),
          transport_(shared.transport),
          flow_(shared.api, std::move(caller)) {
        buffer_.max_size(std::max(limits_.max_head_size + transport_.http1_read_ahead, buffer_.size()));
    }

    void run() {
        guarded([this] {
            slot_.set_closer([weak = weak_from_this(), executor = socket_.get_executor()] {
                asio::post(executor, [weak] {
                    if (auto self = weak.lock()) self->close();
                });
            });
            // Replies are written at once where the socket takes them
            // (write_reply); what it does not take goes asynchronously.
            socket_.non_blocking(true);
            watch();
            do_read_header();
        });
    }

private:
    template <class Step>
    void guarded(Step&& step) noexcept {
        run_or_end_connection(std::forward<Step>(step), [this] { close(); });
    }

    // Every wait for the peer has a deadline. Instead of a timer operation per
    // read and write, one watchdog checks the current deadline now and then.
    void expect_peer_within(Clock::duration timeout) { deadline_ = Clock::now() + timeout; }
    void stop_expecting() { deadline_ = Clock::time_point::max(); }

    void watch() {
        deadline_timer_.expires_at(deadline_ == Clock::time_point::max() ? Clock::now() + transport_.idle_timeout
                                                                         : deadline_);
        deadline_timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || !self->socket_.is_open()) return;
            if (Clock::now() >= self->deadline_) return self->close();
            self->guarded([&] { self->watch(); });
        });
    }

    void do_read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.max_head_size));
        // Bodies are bounded where they are read (the start body by the flow), not
        // here: a large announced body must still get its reply.
        parser_->body_limit(boost::none);
        chunk_extension_bytes_ = 0;
        parser_->on_chunk_header(on_chunk_header_);
        expect_peer_within(transport_.idle_timeout);
        if (buffer_.size() != 0) return read_header();
        // Between requests: idle, and the first to go when the caller needs
        // room, until the next request's first bytes come.
        slot_.set_idle(true);
        socket_.async_read_some(buffer_.prepare(transport_.http1_read_ahead),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    if (ec) return self->close();  // the peer left, or was closed to make room
                                    self->guarded([&] {
                                        self->buffer_.commit(n);
                                        self->read_header();
                                    });
                                });
    }

    void read_header() {
        slot_.set_idle(false);
        // A head that is in the buffer whole is parsed here, as the read below
        // would parse it first, and served without another turn of the runtime.
        error_code ec;
        buffer_.consume(parser_->put(buffer_.data(), ec));
        if (ec != http::error::need_more) return on_read_header(ec);
        http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->guarded([&] { self->on_read_header(ec); });
        });
    }

    void on_read_header(error_code ec) {
        if (ec.category() == http::make_error_code(http::error::bad_version).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message) {
            return refuse_malformed(ec);
        }
        if (ec == http::error::buffer_overflow) return refuse_malformed(http::error::header_limit);
        if (ec) return close();  // the peer left or went quiet
        stop_expecting();

        const auto& request = parser_->get();
        head_fields_ = static_cast<std::size_t>(std::distance(request.begin(), request.end()));
        head_ = RequestHead(HeadMeasure::bytes_read, limits_.max_head_size);
        head_.set_request_line(request.method_string(), request.target());
        for (const auto& field : request) head_.add_field(field.name_string(), field.value());
        act(flow_.begin(head_, *this));
    }

    // Does what the flow says comes next.
    void act(FlowStep step) {
        // A refused body is left unread: the connection closes after the reply.
        if (auto* refusal = std::get_if<RefuseBody>(&step)) return send(refusal->reply);
        if (auto* reply = std::get_if<Reply>(&step)) return answer_head_only(counted(std::move(*reply)));
        // Nothing is read meanwhile; the wait is the service's: no deadline runs.
        if (std::holds_alternative<AwaitBudget>(step)) return;
        if (std::holds_alternative<AwaitReply>(step)) return watch_for_departure();
        receive_body(std::get<ReceiveBody>(step));
    }

    FlowWake wake() override {
        return [self = shared_from_this()](FlowEvent event) {
            const auto executor = self->socket_.get_executor();
            asio::post(executor, [self, event = std::move(event)]() mutable {
                self->guarded([&] { self->on_flow_event(std::move(event)); });
            });
        };
    }

    void on_flow_event(FlowEvent event) {
        if (!socket_.is_open()) return;
        const bool watched = flow_.awaits_reply();  // for the client leaving: watch_for_departure
        auto step = flow_.resume(std::move(event));
        if (!step) return;
        if (watched) {
            error_code ignored;
            socket_.cancel(ignored);  // the departure watch
        }
        act(std::move(*step));
    }

    void receive_body(ReceiveBody body) {
        parser_->get().body().flow = &flow_;
        // A client that waits to be asked is asked only for a body known to fit,
        // never for one that may yet be refused; HTTP/1.0 clients know no interim
        // replies. One that is not asked sends after a wait of its own.
        const auto& request = parser_->get();
        if (body.invite && request.version() >= 11 && beast::iequals(request[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            expect_peer_within(transport_.idle_timeout);
            asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](error_code e, std::size_t) {
                if (e) return self->close();
                self->guarded([&] { self->do_read_body(); });
            });
            return;
        }
        do_read_body();
    }

    void do_read_body() {
        expect_peer_within(transport_.idle_timeout);
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->guarded([&] { self->on_read_body(ec); });
        });
    }

    void on_read_body(error_code ec) {
        stop_expecting();
        // Chunk extensions and trailers are head material, under the head's bound.
        if (ec == http::error::buffer_overflow || ec == http::error::header_limit || trailer_too_large()) {
            return refuse_malformed(http::error::header_limit);
        }
        // body_limit: the flow found the body too large, and refuses it.
        if (ec && ec != http::error::body_limit) return act(flow_.body_failed(ec.message()));
        act(flow_.end_body(*this));
    }

    // A reply that leaves the body, if any, to the connection. A small body that
    // comes with the request is read and dropped first, so that the connection
    // can serve the next request; a larger one, or one the client waits to be
    // asked for (100-continue), is left unread and the connection closes after
    // the reply. A start body that the flow took has been read whole.
    void answer_head_only(Reply reply) {
        const auto& request = parser_->get();
        const auto announced = parser_->content_length();
        const bool small_or_unknown = !announced || *announced <= limits_.discardable_body_size;
        const bool waits_for_continue = beast::iequals(request[http::field::expect], "100-continue");
        if (parser_->is_done() || !small_or_unknown || waits_for_continue) return send(reply);

        held_reply_ = std::move(reply);
        parser_->body_limit(limits_.discardable_body_size);
        expect_peer_within(transport_.idle_timeout);
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->guarded([&] { self->on_discarded(ec); });
        });
    }

    void on_discarded(error_code ec) {
        stop_expecting();
        if (ec == http::error::buffer_overflow || ec == http::error::header_limit || trailer_too_large()) {
            return refuse_malformed(http::error::header_limit);
        }
        if (ec && ec != http::error::body_limit) return close();  // the peer left or went quiet
        send(held_reply_);
    }

    // Sees the departure of a client whose start or stop runs: a start it asked
    // for then stops. A peek tells the end of the stream from a next request.
    void watch_for_departure() {
        socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec || !self->flow_.awaits_reply()) return;
            self->guarded([&] { self->on_readable_while_awaiting(); });
        });
    }

    void on_readable_while_awaiting() {
        // Readiness may be stale (the bytes it announced were read already), so
        // a peek decides: the end of the stream, nothing yet, or a next request.
        std::array<char, 1> next{};
        error_code ec;
        socket_.non_blocking(true, ec);
        if (!ec) socket_.receive(asio::buffer(next), asio::socket_base::message_peek, ec);
        if (ec == asio::error::would_block) return watch_for_departure();
        if (ec) close();  // the client has gone
        // Bytes of a next request: the client is still there.
    }

    // Sends `reply` for the request being served. The connection is kept only if
    // the request asks for it and nothing of its body is left unread.
    void send(const Reply& reply) {
        const auto& request = parser_->get();
        const bool keep_alive = request.keep_alive() && parser_->is_done();
        write_reply(reply, Http1Framing{.version = request.version(),
                                        .keep_alive = keep_alive,
                                        .head = request.method() == http::verb::head});
    }

    // The trailer section of a chunked body is bounded like a head. The parser
    // keeps a whole trailer section in the read buffer (head bound plus read
    // ahead) before it hands it over, appended to the head's fields: what lies
    // between the two bounds is caught here.
    bool trailer_too_large() const {
        if (!parser_ || !parser_->chunked()) return false;
        const auto& request = parser_->get();
        std::size_t size = 2;  // the empty line that ends it
        std::size_t index = 0;
        for (const auto& field : request) {
            if (index++ < head_fields_) continue;
            size += field.name_string().size() + field.value().size() + 4;  // ": " and CRLF
        }
        return index > head_fields_ && size > limits_.max_head_size;
    }

    // A `logs` reply holds its snapshot until written: counted per caller and
    // in total, and refused with 503 past either bound (docs/api.md).
    Reply counted(Reply reply) {
        if (!reply.shared_body) return reply;
        auto hold = shared_.log_replies.hold(account_, reply.shared_body);
        if (!hold) return Reply{503, kTextContentType, std::string(callers::kLogRepliesBusy)};
        log_hold_ = std::move(*hold);
        return reply;
    }

    // A head that is not HTTP/1 never reaches the endpoint table; the peer learns
    // why before the connection closes.
    void refuse_malformed(error_code ec) {
        const Reply reply = ec == http::error::header_limit
                                ? control_api::head_too_large_reply()
                                : Reply{400, kTextContentType, "The request is not valid HTTP/1.1"};
        write_reply(reply, Http1Framing{.version = 11, .keep_alive = false});
    }

    void write_reply(const Reply& reply, Http1Framing framing) {
        parser_.reset();
        const bool keep_alive = framing.keep_alive;
        const auto date = http_date_now();
        framing.date = as_view(date);
        serialize_http1_reply(reply, framing, out_);
        shared_body_ = framing.head ? nullptr : reply.shared_body;
        held_reply_ = Reply{};  // `reply` may be it: not used after this
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(out_), shared_body_ ? asio::buffer(*shared_body_) : asio::const_buffer()};

        expect_peer_within(transport_.idle_timeout);
        // A reply that the socket takes whole at once (most do) is done within
        // this turn of the runtime: one system call, no completion to wait for.
        error_code ec;
        const std::size_t written = socket_.write_some(buffers, ec);
        if (ec && ec != asio::error::would_block) {
            shared_body_.reset();
            return close();
        }
        if (!ec && written == asio::buffer_size(buffers)) return written_whole(keep_alive, true);
        beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
        rest.consume(ec ? 0 : written);
        asio::async_write(socket_, rest, [self = shared_from_this(), keep_alive](error_code e, std::size_t) {
            if (e) {
                self->shared_body_.reset();
                return self->close();
            }
            self->guarded([&] { self->written_whole(keep_alive, false); });
        });
    }

    // `at_once`: still inside the turn that read the request, where a next
    // request already in the buffer is served from a turn of its own, so that
    // a client's pipelined requests cannot nest one call deeper each.
    void written_whole(bool keep_alive, bool at_once) {
        shared_body_.reset();
        log_hold_.reset();
        if (!keep_alive) return linger_and_close();
        if (!at_once || buffer_.size() == 0) return do_read_header();
        asio::post(socket_.get_executor(),
                   [self = shared_from_this()] { self->guarded([&] { self->do_read_header(); }); });
    }

    // Half-closes, then reads and discards until the peer closes too (or the
    // linger time runs out), so that the peer sees the reply rather than a reset.
    void linger_and_close() {
        slot_.set_idle(true);  // nothing more is served here
        error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        expect_peer_within(transport_.linger_timeout);
        watch();  // the linger time may be shorter than the watchdog's next check
        buffer_.clear();
        do_drain();
    }

    void do_drain() {
        socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->close();
            self->guarded([&] { self->do_drain(); });
        });
    }

    void close() noexcept {
        flow_.cancel();  // a start still running has lost its client
        error_code ignored;
        socket_.close(ignored);
        log_hold_.reset();
        try {
            deadline_timer_.cancel();
        } catch (...) {
            // Cancelling cannot fail in practice; a watchdog left waiting finds
            // the socket closed and ends.
        }
    }

    callers::ConnectionSlot slot_;  // first: given back last, once the rest has gone
    std::string account_;           // the caller's, for what it may hold
    ConnectionSocket socket_;
    ConnectionTimer deadline_timer_;  // ends the connection at deadline_; not the manager's watchdog
    Clock::time_point deadline_ = Clock::time_point::max();
    beast::flat_buffer buffer_;
    std::string out_;                                 // the reply being written
    Reply held_reply_;                                // decided by the head, sent once the body is dropped
    std::shared_ptr<const std::string> shared_body_;  // its body, when shared with other replies
    callers::LogReplyHold log_hold_;                  // that body, counted until written
    SessionContext& shared_;
    const control_api::Limits& limits_;
    const TransportLimits& transport_;
    std::optional<http::request_parser<FlowBody>> parser_;
    RequestHead head_{HeadMeasure::bytes_read, 0};  // of the request being served
    RequestFlow flow_;                              // of that request; views head_
    std::size_t chunk_extension_bytes_ = 0;
    std::size_t head_fields_ = 0;  // the request's fields before its trailers
    // Chunk extensions count against the head's bound; a chunk that a start body
    // announces counts against the body's before its bytes come.
    std::function<void(std::uint64_t, std::string_view, error_code&)> on_chunk_header_ =
        [this](std::uint64_t size, std::string_view extensions, error_code& ec) {
            chunk_extension_bytes_ += extensions.size();
            if (chunk_extension_bytes_ > limits_.max_head_size) {
                ec = http::error::header_limit;
            } else if (flow_.receives_body() && !flow_.expect_body(size)) {
                ec = http::error::body_limit;
            }
        };
};

}  // namespace

void start_http1_session(ConnectionSocket socket, beast::flat_buffer buffer, SessionContext& shared,
                         callers::SharedCaller caller, callers::ConnectionSlot slot) {
    std::make_shared<Http1Session>(std::move(socket), std::move(buffer), shared, std::move(caller), std::move(slot))
        ->run();
}

}  // namespace quorvex::http
