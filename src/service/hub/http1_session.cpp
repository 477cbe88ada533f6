#include "service/hub/http1_session.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace quorvex::hub {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

// A connection may sit idle between requests, or stall inside one, this long.
constexpr std::chrono::seconds kIdleTimeout{60};
// After a reply that leaves a body unread, the connection closes; the peer's
// unread bytes are drained this long first so that closing does not reset the
// connection before the peer has read the reply.
constexpr std::chrono::seconds kLingerTimeout{2};
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

class Http1Session : public std::enable_shared_from_this<Http1Session> {
public:
    Http1Session(boost::asio::ip::tcp::socket socket, beast::flat_buffer buffer, ControlApi& api)
        : stream_(std::move(socket)), buffer_(std::move(buffer)), api_(api) {}

    void run() { do_read_header(); }

private:
    void do_read_header() {
        header_parser_.emplace();
        header_parser_->header_limit(kHeaderLimit);
        // Bodies are bounded where they are read (the start body), not here: a
        // large announced body must still get its reply.
        header_parser_->body_limit(boost::none);
        stream_.expires_after(kIdleTimeout);
        http::async_read_header(stream_, buffer_, *header_parser_,
                                beast::bind_front_handler(&Http1Session::on_read_header, shared_from_this()));
    }

    void on_read_header(error_code ec, std::size_t /*bytes*/) {
        if (ec) return close();  // the peer left, or the head is not HTTP
        stream_.expires_never();

        const auto& request = header_parser_->get();
        const RequestHead head = head_of(request);
        RouteOutcome outcome = api_.answer_head(host_of(request), head);
        if (auto* reply = std::get_if<Reply>(&outcome)) return send(std::move(*reply), /*body_read=*/false);

        // The start endpoint wants the body.
        if (const auto announced = header_parser_->content_length(); announced && *announced > kMaxStartBodySize) {
            return send(refusal_reply(SingleRefusal{RefusalKind::body_too_large, {}}), false);
        }
        body_parser_.emplace(std::move(*header_parser_));
        header_parser_.reset();
        body_parser_->body_limit(kMaxStartBodySize);
        // HTTP/1.0 clients know no interim replies.
        const auto& started = body_parser_->get();
        if (started.version() >= 11 && beast::iequals(started[http::field::expect], "100-continue")) {
            auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            stream_.expires_after(kIdleTimeout);
            http::async_write(stream_, *interim,
                              [self = shared_from_this(), interim](error_code write_error, std::size_t) {
                                  if (write_error) return self->close();
                                  self->do_read_body();
                              });
            return;
        }
        do_read_body();
    }

    void do_read_body() {
        stream_.expires_after(kIdleTimeout);
        http::async_read(stream_, buffer_, *body_parser_,
                         beast::bind_front_handler(&Http1Session::on_read_body, shared_from_this()));
    }

    void on_read_body(error_code ec, std::size_t /*bytes*/) {
        stream_.expires_never();
        auto& request = body_parser_->get();
        const RequestHead head = head_of(request);
        if (ec == http::error::body_limit) {
            return send(refusal_reply(SingleRefusal{RefusalKind::body_too_large, {}}), false);
        }
        if (ec) {
            return send(route_request(head, SingleRefusal{RefusalKind::body_read_error, ec.message()}, api_.handlers),
                        false);
        }
        send(route_request(head, std::move(request.body()), api_.handlers), true);
    }

    // Sends `reply` for the request being served. The connection is kept only if
    // the request asks for it and nothing of its body is left unread.
    void send(Reply reply, bool body_read) {
        const auto [version, wants_keep_alive, body_pending, is_head] =
            body_parser_ ? request_state(*body_parser_, body_read) : request_state(*header_parser_, body_read);

        auto response =
            std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), version);
        if (!reply.content_type.empty()) response->set(http::field::content_type, reply.content_type);
        response->set(http::field::date, as_view(api_.date_clock.now()));
        response->body() = std::move(reply.body);
        response->keep_alive(wants_keep_alive && !body_pending);
        response->prepare_payload();
        if (is_head) response->body().clear();  // the length is announced, the body never sent

        stream_.expires_after(kIdleTimeout);
        http::async_write(stream_, *response, [self = shared_from_this(), response](error_code ec, std::size_t) {
            self->body_parser_.reset();
            self->header_parser_.reset();
            if (ec) return self->close();
            if (!response->keep_alive()) return self->linger_and_close();
            self->do_read_header();
        });
    }

    // Half-closes, then reads and discards until the peer closes too (or the
    // linger time runs out), so that the peer sees the reply rather than a reset.
    void linger_and_close() {
        error_code ignored;
        stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLingerTimeout);
        buffer_.clear();
        do_drain();
    }

    void do_drain() {
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->close();
            self->do_drain();
        });
    }

    void close() {
        error_code ignored;
        stream_.socket().close(ignored);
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

    static std::optional<std::string_view> host_of(const http::request_header<>& request) {
        if (const auto it = request.find(http::field::host); it != request.end()) return it->value();
        return std::nullopt;
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    ControlApi& api_;
    std::optional<http::request_parser<http::empty_body>> header_parser_;
    std::optional<http::request_parser<http::string_body>> body_parser_;
};

}  // namespace

void start_http1_session(boost::asio::ip::tcp::socket socket, beast::flat_buffer buffer, ControlApi& api) {
    std::make_shared<Http1Session>(std::move(socket), std::move(buffer), api)->run();
}

}  // namespace quorvex::hub
