// The deadlines of the HTTP layer with short injected limits: the real sessions,
// and the protocol detection of the listener, serve one end of a loopback
// connection while the test plays the client on the other. Every limit that is
// not under test is an hour, so that only the one under test can end the
// connection within the test's (generous) wait.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "control_api/control_api.hpp"
#include "http/connection.hpp"
#include "http/http1_session.hpp"
#include "http/http2_session.hpp"
#include "http/listener.hpp"
#include "http/session_context.hpp"
#include "support/served_connections.hpp"

namespace quorvex::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

// A served socket and the client's end of the same loopback connection, and
// the client's record of what came back.
class Connection {
public:
    explicit Connection(const TransportLimits& transport)
        : api_{testing::answering_handlers(), {}, {}, {}},
          shared_{.api = api_, .transport = transport},
          served_(asio::make_strand(context_)) {
        asio::ip::tcp::acceptor acceptor(context_, {asio::ip::address_v4::loopback(), 0});
        client_.connect(acceptor.local_endpoint());
        acceptor.accept(served_);
    }

    template <class Start>
    void serve(Start start) {
        start(std::move(served_), shared_);
    }

    void send(std::string_view bytes) { asio::write(client_, asio::buffer(bytes)); }

    // Reads until the service ends its side; true when it did within the wait.
    bool read_until_end() {
        bool ended = false;
        read_some([&](error_code ec) { ended = ec.failed(); });
        return run_until([&] { return ended; });
    }

    // After the service's end of stream: writes a byte now and then, which a
    // lingering service drains and a closed one answers with a reset.
    bool write_until_refused() {
        bool refused = false;
        asio::steady_timer pause(context_);
        std::function<void()> next = [&] {
            asio::async_write(client_, asio::buffer("x", 1), [&](error_code ec, std::size_t) {
                if (ec) {
                    refused = true;
                    return;
                }
                pause.expires_after(10ms);
                pause.async_wait([&](error_code) { next(); });
            });
        };
        next();
        const bool done = run_until([&] { return refused; });
        pause.cancel();
        client_.close();
        context_.run_for(100ms);  // lets the handlers above finish before they go out of scope
        return done;
    }

    const std::string& received() const { return received_; }

private:
    void read_some(std::function<void(error_code)> on_end) {
        client_.async_read_some(asio::buffer(chunk_), [this, on_end](error_code ec, std::size_t n) {
            received_.append(chunk_.data(), n);
            if (ec) return on_end(ec);
            read_some(on_end);
        });
    }

    template <class Condition>
    bool run_until(Condition condition) {
        return testing::run_until(context_, condition);
    }

    asio::io_context context_{1};
    control_api::ControlApi api_;
    SessionContext shared_;
    ConnectionSocket served_;
    asio::ip::tcp::socket client_{context_};
    std::array<char, 4096> chunk_{};
    std::string received_;
};

callers::SharedCaller test_caller() { return std::make_shared<const callers::Caller>(callers::trusted_caller("test")); }

void start_http1(ConnectionSocket socket, SessionContext& shared) {
    start_http1_session(std::move(socket), boost::beast::flat_buffer(), shared, test_caller());
}

void start_http2(ConnectionSocket socket, SessionContext& shared) {
    start_http2_session(std::move(socket), boost::beast::flat_buffer(), shared, test_caller());
}

TEST(SessionDeadlines, Http1ClosesAnIdleConnection) {
    auto transport = testing::transport_with_hours();
    transport.idle_timeout = 50ms;
    Connection connection(transport);
    connection.serve(&start_http1);
    connection.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(connection.read_until_end()) << "still open";
    EXPECT_TRUE(connection.received().starts_with("HTTP/1.1 200 OK\r\n")) << connection.received();
    EXPECT_TRUE(connection.received().ends_with(std::string(64, '0'))) << "the reply came whole, then the close";
}

TEST(SessionDeadlines, Http2SendsGoawayOnAnIdleConnection) {
    auto transport = testing::transport_with_hours();
    transport.idle_timeout = 50ms;
    Connection connection(transport);
    connection.serve(&start_http2);
    using namespace std::string_view_literals;
    connection.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"sv);
    connection.send("\0\0\0\x04\0\0\0\0\0"sv);  // an empty SETTINGS frame
    ASSERT_TRUE(connection.read_until_end()) << "still open";

    // The frames that came: the service's SETTINGS, its ACK of ours, then GOAWAY
    // with NO_ERROR.
    const std::string& bytes = connection.received();
    bool goaway = false;
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        const std::size_t length = (std::size_t{static_cast<std::uint8_t>(bytes[at])} << 16) |
                                   (std::size_t{static_cast<std::uint8_t>(bytes[at + 1])} << 8) |
                                   static_cast<std::uint8_t>(bytes[at + 2]);
        constexpr char kGoaway = 0x7;
        if (bytes[at + 3] == kGoaway && at + 9 + 8 <= bytes.size()) {
            goaway = bytes.substr(at + 9 + 4, 4) == std::string(4, '\0');
        }
        at += 9 + length;
    }
    EXPECT_TRUE(goaway) << "no GOAWAY with NO_ERROR in " << bytes.size() << " bytes";
}

TEST(SessionDeadlines, Http1LingersAfterAnUnreadBodyThenCloses) {
    auto transport = testing::transport_with_hours();
    transport.linger_timeout = 50ms;
    Connection connection(transport);
    connection.serve(&start_http1);
    // A body larger than what is read and dropped: the reply closes the connection.
    connection.send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n");
    ASSERT_TRUE(connection.read_until_end()) << "not half-closed after the reply";
    EXPECT_TRUE(connection.received().starts_with("HTTP/1.1 200 OK\r\n")) << connection.received();
    EXPECT_NE(connection.received().find("Connection: close\r\n"), std::string::npos);
    // Lingering drains what the client still sends, until the linger time ends it.
    EXPECT_TRUE(connection.write_until_refused()) << "still lingering";
}

TEST(SessionDeadlines, DetectionClosesAConnectionThatShowsNoProtocol) {
    for (const std::string_view first_bytes : {std::string_view(), std::string_view("PRI * HTTP/2.0\r\n")}) {
        SCOPED_TRACE(first_bytes.empty() ? "nothing sent" : "the start of the HTTP/2 preface");
        auto transport = testing::transport_with_hours();
        transport.detection_timeout = 50ms;
        Connection connection(transport);
        connection.serve(
            [](ConnectionSocket socket, SessionContext& shared) { serve_connection(std::move(socket), shared); });
        if (!first_bytes.empty()) connection.send(first_bytes);
        ASSERT_TRUE(connection.read_until_end()) << "still open";
        EXPECT_EQ(connection.received(), "");
    }
}

}  // namespace
}  // namespace quorvex::http
