#include "http/http1_session.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/http1_reply.hpp"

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
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// A connection may sit idle between requests, or stall inside one, this long.
constexpr std::chrono::seconds kIdleTimeout{60};
// After a reply that leaves a body unread, the connection closes; the peer's
// unread bytes are drained this long first so that closing does not reset the
// connection before the peer has read the reply.
constexpr std::chrono::seconds kLingerTimeout{2};
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// The read buffer holds at most a head, or one chunk header with its extensions,
// or the trailer section, plus the start of what follows: none of these may grow
// past the head bound. Body bytes pass through it without piling up.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 4096;
// A body that no endpoint reads is read and dropped, to keep the connection, up
// to this size; the connection of a larger one closes after the reply.
constexpr std::size_t kDiscardableBodySize = std::size_t{64} * 1024;

class Http1Session : public std::enable_shared_from_this<Http1Session> {
public:
    Http1Session(ConnectionSocket socket, beast::flat_buffer buffer, SessionContext& shared)
        : socket_(std::move(socket)), watchdog_(socket_.get_executor()), buffer_(std::move(buffer)), shared_(shared) {
        buffer_.max_size(std::max(kReadBufferLimit, buffer_.size()));
    }

    void run() {
        guarded([this] {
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
        watchdog_.expires_at(deadline_ == Clock::time_point::max() ? Clock::now() + kIdleTimeout : deadline_);
        watchdog_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || !self->socket_.is_open()) return;
            if (Clock::now() >= self->deadline_) return self->close();
            self->guarded([&] { self->watch(); });
        });
    }

    void do_read_header() {
        header_parser_.emplace();
        header_parser_->header_limit(kHeaderLimit);
        // Bodies are bounded where they are read (the start body), not here: a
        // large announced body must still get its reply.
        header_parser_->body_limit(boost::none);
        expect_peer_within(kIdleTimeout);
        http::async_read_header(socket_, buffer_, *header_parser_,
                                [self = shared_from_this()](error_code ec, std::size_t) {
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

        const auto& request = header_parser_->get();
        const RequestHead head = head_of(request);
        RouteOutcome outcome = shared_.api.answer_head(source_of(request), head);
        if (auto* reply = std::get_if<Reply>(&outcome)) return answer_head_only(std::move(*reply));

        // The start endpoint wants the body.
        if (const auto announced = header_parser_->content_length(); announced && *announced > kMaxStartBodySize) {
            return send(refusal_reply(SingleRefusal{RefusalKind::body_too_large, {}}), false);
        }
        body_parser_.emplace(std::move(*header_parser_));
        header_parser_.reset();
        body_parser_->body_limit(kMaxStartBodySize);
        chunk_extension_bytes_ = 0;
        body_parser_->on_chunk_header(count_chunk_extensions_);

        // Nothing of the body is read until the start-body budget has room for
        // it; the wait is the service's, so no deadline runs meanwhile.
        const auto announced = body_parser_->content_length();
        const std::size_t needed = announced ? static_cast<std::size_t>(*announced) : kMaxStartBodySize;
        auto& budget = shared_.api.start_body_budget;
        budget.reserve(needed, [self = shared_from_this(), needed, &budget] {
            BudgetReservation reservation(budget, needed);
            const auto executor = self->socket_.get_executor();
            asio::post(executor, [self, reservation = std::move(reservation)]() mutable {
                self->guarded([&] { self->on_budget(std::move(reservation)); });
            });
        });
    }

    void on_budget(BudgetReservation reservation) {
        reservation_ = std::move(reservation);
        if (!socket_.is_open()) return;
        // HTTP/1.0 clients know no interim replies.
        const auto& started = body_parser_->get();
        if (started.version() >= 11 && beast::iequals(started[http::field::expect], "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            expect_peer_within(kIdleTimeout);
            asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](error_code e, std::size_t) {
                if (e) return self->close();
                self->guarded([&] { self->do_read_body(); });
            });
            return;
        }
        do_read_body();
    }

    // A reply that the head alone decided. A small body that comes with the
    // request is read and dropped first, so that the connection can serve the
    // next request; a larger one, or one the client waits to be asked for
    // (100-continue), is left unread and the connection closes after the reply.
    void answer_head_only(Reply reply) {
        const auto& request = header_parser_->get();
        const auto announced = header_parser_->content_length();
        const bool small_or_unknown = !announced || *announced <= kDiscardableBodySize;
        const bool waits_for_continue = beast::iequals(request[http::field::expect], "100-continue");
        if (header_parser_->is_done() || !small_or_unknown || waits_for_continue) return send(reply, false);

        held_reply_ = std::move(reply);
        body_parser_.emplace(std::move(*header_parser_));
        header_parser_.reset();
        body_parser_->body_limit(kDiscardableBodySize);
        chunk_extension_bytes_ = 0;
        body_parser_->on_chunk_header(count_chunk_extensions_);
        expect_peer_within(kIdleTimeout);
        http::async_read(socket_, buffer_, *body_parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->guarded([&] { self->on_discarded(ec); });
        });
    }

    void on_discarded(error_code ec) {
        stop_expecting();
        if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
            return refuse_malformed(http::error::header_limit);
        }
        if (ec && ec != http::error::body_limit) return close();  // the peer left or went quiet
        body_parser_->get().body().clear();
        send(held_reply_, /*body_read=*/!ec);
    }

    void do_read_body() {
        expect_peer_within(kIdleTimeout);
        http::async_read(socket_, buffer_, *body_parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->guarded([&] { self->on_read_body(ec); });
        });
    }

    void on_read_body(error_code ec) {
        stop_expecting();
        auto& request = body_parser_->get();
        const RequestHead head = head_of(request);
        if (ec == http::error::body_limit) {
            return send(refusal_reply(SingleRefusal{RefusalKind::body_too_large, {}}), false);
        }
        // Chunk extensions and trailers are head material, under the head's bound.
        if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
            return refuse_malformed(http::error::header_limit);
        }
        if (ec) {
            // A body that could not be received is always refused.
            return send(std::get<Reply>(route_request(head, SingleRefusal{RefusalKind::body_read_error, ec.message()},
                                                      shared_.api.handlers)),
                        false);
        }
        BodyOutcome outcome = route_request(head, std::move(request.body()), shared_.api.handlers);
        if (auto* reply = std::get_if<Reply>(&outcome)) return send(*reply, true);
        start(std::move(std::get<AcceptedStart>(outcome).params));
    }

    // The start runs away from this thread; meanwhile the connection is watched,
    // so that a client that leaves stops the hashing it asked for.
    void start(StartParams params) {
        start_pending_ = true;
        stop_start_ = std::stop_source();
        watch_for_departure();
        shared_.api.handlers.handle_start(std::move(params), stop_start_.get_token(),
                                   [self = shared_from_this()](std::string text) {
                                       const auto executor = self->socket_.get_executor();
                                       asio::post(executor, [self = std::move(self), text = std::move(text)]() mutable {
                                           self->guarded([&] { self->on_started(std::move(text)); });
                                       });
                                   });
    }

    void watch_for_departure() {
        socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec || !self->start_pending_) return;
            self->guarded([&] { self->on_readable_while_starting(); });
        });
    }

    void on_readable_while_starting() {
        // Readiness may be stale (the bytes it announced were read already), so
        // a peek decides: the end of the stream, nothing yet, or a next request.
        std::array<char, 1> next{};
        error_code ec;
        socket_.non_blocking(true, ec);
        if (!ec) socket_.receive(asio::buffer(next), asio::socket_base::message_peek, ec);
        if (ec == asio::error::would_block) return watch_for_departure();
        if (ec) {
            stop_start_.request_stop();  // the client has gone
            close();
        }
        // Bytes of a next request: the client is still there.
    }

    void on_started(std::string text) {
        start_pending_ = false;
        if (!socket_.is_open()) return;
        error_code ignored;
        socket_.cancel(ignored);  // the departure watch
        send(text_reply(std::move(text)), true);
    }

    // Sends `reply` for the request being served. The connection is kept only if
    // the request asks for it and nothing of its body is left unread.
    void send(const Reply& reply, bool body_read) {
        const RequestState request =
            body_parser_ ? request_state(*body_parser_, body_read) : request_state(*header_parser_, body_read);
        const bool keep_alive = request.wants_keep_alive && !request.body_pending;
        write_reply(reply, Http1Framing{request.version, keep_alive, request.is_head, {}});
    }

    // A head that is not HTTP/1 never reaches the endpoint table; the peer learns
    // why before the connection closes.
    void refuse_malformed(error_code ec) {
        const bool too_large = ec == http::error::header_limit;
        const Reply reply{too_large ? 431U : 400U, std::string(kTextContentType),
                          too_large ? "The request's head is too large" : "The request is not valid HTTP/1.1"};
        write_reply(reply, Http1Framing{11, false, false, {}});
    }

    void write_reply(const Reply& reply, Http1Framing framing) {
        reservation_.reset();  // the body, and the start it became, are done
        body_parser_.reset();
        header_parser_.reset();
        const bool keep_alive = framing.keep_alive;
        const auto date = shared_.date_clock.now();
        framing.date = as_view(date);
        serialize_http1_reply(reply, framing, out_);
        shared_body_ = framing.head ? nullptr : reply.shared_body;
        const std::array<asio::const_buffer, 2> buffers{
            asio::buffer(out_), shared_body_ ? asio::buffer(*shared_body_) : asio::const_buffer()};

        expect_peer_within(kIdleTimeout);
        asio::async_write(socket_, buffers, [self = shared_from_this(), keep_alive](error_code ec, std::size_t) {
            self->shared_body_.reset();
            if (ec) return self->close();
            self->guarded([&] {
                if (!keep_alive) return self->linger_and_close();
                self->do_read_header();
            });
        });
    }

    // Half-closes, then reads and discards until the peer closes too (or the
    // linger time runs out), so that the peer sees the reply rather than a reset.
    void linger_and_close() {
        error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        expect_peer_within(kLingerTimeout);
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
        if (start_pending_) stop_start_.request_stop();
        error_code ignored;
        socket_.close(ignored);
        try {
            watchdog_.cancel();
        } catch (...) {
            // Cancelling cannot fail in practice; a watchdog left waiting finds
            // the socket closed and ends.
        }
    }

    struct RequestState {
        unsigned version;
        bool wants_keep_alive;
        bool body_pending;  // bytes of the body are still unread on the connection
        bool is_head;
    };

    template <class Parser>
    static RequestState request_state(const Parser& parser, bool body_read) {
        return {parser.get().version(), parser.get().keep_alive(), !body_read && !parser.is_done(),
                parser.get().method() == http::verb::head};
    }

    static RequestHead head_of(const http::request_header<>& request) {
        RequestHead head{request.method_string(), request.target(), std::nullopt};
        if (const auto it = request.find(http::field::content_type); it != request.end()) {
            head.content_type = it->value();
        }
        return head;
    }

    static RequestSource source_of(const http::request_header<>& request) {
        RequestSource source{.target = request.target()};
        const auto first_of = [&request](auto field, bool& several) -> std::optional<std::string_view> {
            const auto [first, end] = request.equal_range(field);
            if (first == end) return std::nullopt;
            several = std::next(first) != end;
            return first->value();
        };
        source.host = first_of(http::field::host, source.several_hosts);
        source.origin = first_of(http::field::origin, source.several_origins);
        bool several_fetch_sites = false;
        source.fetch_site = first_of("Sec-Fetch-Site", several_fetch_sites);
        if (several_fetch_sites) source.fetch_site = "several";
        return source;
    }

    ConnectionSocket socket_;
    ConnectionTimer watchdog_;
    Clock::time_point deadline_ = Clock::time_point::max();
    beast::flat_buffer buffer_;
    std::string out_;                                 // the reply being written
    Reply held_reply_;                                // decided by the head, sent once the body is dropped
    std::shared_ptr<const std::string> shared_body_;  // its body, when shared with other replies
    SessionContext& shared_;
    std::optional<http::request_parser<http::empty_body>> header_parser_;
    std::optional<http::request_parser<http::string_body>> body_parser_;
    BudgetReservation reservation_;  // of the start body being read, until its reply
    bool start_pending_ = false;
    std::stop_source stop_start_{std::nostopstate};
    std::size_t chunk_extension_bytes_ = 0;
    std::function<void(std::uint64_t, std::string_view, error_code&)> count_chunk_extensions_ =
        [this](std::uint64_t, std::string_view extensions, error_code& ec) {
            chunk_extension_bytes_ += extensions.size();
            if (chunk_extension_bytes_ > kHeaderLimit) ec = http::error::header_limit;
        };
};

}  // namespace

void start_http1_session(ConnectionSocket socket, beast::flat_buffer buffer, SessionContext& shared) {
    std::make_shared<Http1Session>(std::move(socket), std::move(buffer), shared)->run();
}

}  // namespace quorvex::http
