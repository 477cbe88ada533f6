#include "http/listener.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/socket.hpp"
#include "http/connection.hpp"
#include "http/http1_session.hpp"
#include "http/http2_session.hpp"
#include "http/protocol_detection.hpp"

namespace quorvex::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kListenAddress = 0x7F000001;  // 127.0.0.1
constexpr std::uint16_t kListenPort = 47890;

bool is_connection_error(const error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::broken_pipe || ec == asio::error::timed_out;
}

// Reads the first bytes of a connection until its protocol is known, then hands
// the connection and everything read so far to that protocol.
class ProtocolDetector : public std::enable_shared_from_this<ProtocolDetector> {
public:
    ProtocolDetector(ConnectionSocket socket, SessionContext& shared)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(shared) {}

    void run() {
        timer_.expires_after(shared_.api.limits.detection_timeout);
        timer_.async_wait([weak = weak_from_this()](error_code ec) {
            if (auto self = weak.lock(); self && !ec) self->socket_.close(ec);
        });
        do_read();
    }

private:
    void do_read() {
        socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](error_code ec, std::size_t n) {
            if (ec) return;  // closing the socket is the destructor's work
            // Whatever the first bytes make a session throw ends this connection
            // only; the socket closes with the last owner of the session.
            try {
                self->buffer_.commit(n);
                self->on_read();
            } catch (...) {
                self->socket_.close(ec);
            }
        });
    }

    void on_read() {
        const auto data = buffer_.cdata();
        switch (detect_protocol({static_cast<const char*>(data.data()), data.size()})) {
            case DetectedProtocol::undecided: return do_read();
            case DetectedProtocol::http1:
                timer_.cancel();
                return start_http1_session(std::move(socket_), std::move(buffer_), shared_);
            case DetectedProtocol::http2:
                timer_.cancel();
                return start_http2_session(std::move(socket_), std::move(buffer_), shared_);
        }
    }

    ConnectionSocket socket_;
    ConnectionTimer timer_;
    boost::beast::flat_buffer buffer_;
    SessionContext& shared_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& context, SessionContext& shared, std::function<void(error_code)> on_end)
        : acceptor_(context), retry_timer_(context), context_(context), shared_(shared),
          on_end_(std::move(on_end)) {}

    platform::Result<void> open() {
        auto socket = platform::open_listener(kListenAddress, kListenPort, shared_.api.limits.listen_backlog);
        if (!socket) return socket.error();
        error_code ec;
        acceptor_.assign(tcp::v4(), *socket, ec);
        if (ec) return platform::OsError{static_cast<std::uint32_t>(ec.value())};
        return {};
    }

    void do_accept() {
        // Each connection gets a strand of its own on the runtime.
        pending_.emplace(asio::make_strand(context_.get_executor()));
        acceptor_.async_accept(*pending_, [self = shared_from_this()](error_code ec) {
            ConnectionSocket socket = std::move(*self->pending_);
            self->pending_.reset();
            self->on_accept(ec, std::move(socket));
        });
    }

private:
    void on_accept(error_code ec, ConnectionSocket socket) {
        if (ec) {
            if (is_connection_error(ec)) return do_accept();
            retry_timer_.expires_after(shared_.api.limits.accept_retry_delay);
            retry_timer_.async_wait([self = shared_from_this()](error_code) { self->do_accept(); });
            return;
        }
        // Belt and braces: the core is also started with every other descriptor closed.
        (void)platform::make_non_inheritable(socket.native_handle());
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        error_code address_error;
        (void)socket.local_endpoint(address_error);
        if (address_error) {
            socket.close(ignored);
            acceptor_.close(ignored);
            return on_end_(address_error);
        }
        const auto executor = socket.get_executor();  // before the socket moves into the task
        asio::post(executor, [socket = std::move(socket), &shared = shared_]() mutable {
            serve_connection(std::move(socket), shared);
        });
        do_accept();
    }

    tcp::acceptor acceptor_;
    asio::steady_timer retry_timer_;
    asio::io_context& context_;
    std::optional<ConnectionSocket> pending_;  // the socket the current accept fills
    SessionContext& shared_;
    std::function<void(error_code)> on_end_;
};

}  // namespace

void serve_connection(ConnectionSocket socket, SessionContext& shared) {
    std::make_shared<ProtocolDetector>(std::move(socket), shared)->run();
}

platform::Result<void> serve_control_api(asio::io_context& context, SessionContext& shared,
                                         std::function<void(error_code)> on_end) {
    auto listener = std::make_shared<Listener>(context, shared, std::move(on_end));
    if (auto opened = listener->open(); !opened) return opened;
    listener->do_accept();
    return {};
}

}  // namespace quorvex::http
