// The listener when an allocation fails in its accept path: the failure costs
// at most the connection at hand and accepting goes on, or, when not even a
// retry can be set up, the listener says so through `on_end` instead of
// ending quietly. The failures are injected at each place that allocates; the
// listener serves real loopback connections on a port of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "control_api/control_api.hpp"
#include "http/listener.hpp"
#include "http/listener_test_hooks.hpp"
#include "http/session_context.hpp"
#include "support/served_connections.hpp"

namespace quorvex::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

const char* name_of(AcceptStep step) {
    switch (step) {
        case AcceptStep::arm_accept: return "arm_accept";
        case AcceptStep::register_accepted: return "register_accepted";
        case AcceptStep::hand_over: return "hand_over";
        case AcceptStep::arm_retry: return "arm_retry";
    }
    return "?";
}

TransportLimits short_retry() {
    TransportLimits transport;
    transport.accept_retry_delay = 10ms;
    return transport;
}

// The listener on a port of its own, with a fault plan: each step named in
// `failing` throws std::bad_alloc while `failures_left` lasts (arm_retry
// always throws when `retry_always_fails`).
class FaultyListener {
public:
    FaultyListener(AcceptStep failing, int failures, bool retry_always_fails)
        : api_{testing::answering_handlers(), {}, {}, {}},
          shared_{.api = api_, .transport = short_retry()},
          failing_(failing),
          failures_left_(failures),
          retry_always_fails_(retry_always_fails) {
        auto listening = serve_control_api(
            context_, shared_, [this](error_code ec) { ended_ = ec; },
            ListenerOptions{.port = 0, .fault = [this](AcceptStep step) { maybe_fail(step); }, .caller_lookup = {}});
        EXPECT_TRUE(listening.has_value());
        if (listening) port_ = *listening;
    }

    // One request on a new connection; the reply, or what came before the
    // connection ended (nothing, when the listener dropped it).
    std::string exchange() {
        asio::ip::tcp::socket client(context_);
        std::string received;
        bool done = false;
        client.async_connect({asio::ip::address_v4::loopback(), port_}, [&](error_code ec) {
            if (ec) {
                done = true;
                return;
            }
            asio::async_write(client, asio::buffer(kPing), [&](error_code, std::size_t) {
                asio::async_read(client, asio::dynamic_buffer(received), [&](error_code, std::size_t) { done = true; });
            });
        });
        run_until([&] { return done; });
        client.close();
        context_.poll();  // lets the handlers above finish before they go out of scope
        return received;
    }

    template <class Condition>
    bool run_until(Condition condition) {
        return testing::run_until(context_, condition);
    }

    const std::optional<error_code>& ended() const { return ended_; }
    int failures_thrown() const { return failures_thrown_; }

private:
    void maybe_fail(AcceptStep step) {
        if (step == AcceptStep::arm_retry && retry_always_fails_) throw std::bad_alloc();
        if (step == failing_ && failures_left_ > 0) {
            --failures_left_;
            ++failures_thrown_;
            throw std::bad_alloc();
        }
    }

    asio::io_context context_{1};
    control_api::ControlApi api_;
    SessionContext shared_;
    AcceptStep failing_;
    int failures_left_;
    bool retry_always_fails_;
    int failures_thrown_ = 0;
    std::uint16_t port_ = 0;
    std::optional<error_code> ended_;
};

TEST(ListenerRecovery, AcceptsAndServesAgainAfterAllocationFailures) {
    constexpr int kFailures = 3;
    for (const AcceptStep step : {AcceptStep::arm_accept, AcceptStep::register_accepted, AcceptStep::hand_over}) {
        SCOPED_TRACE(name_of(step));
        FaultyListener listener(step, kFailures, false);
        std::string reply;
        // A dropped connection is the most a failure may cost: each of the
        // first attempts may be dropped, the one after them is served.
        for (int attempt = 0; attempt <= kFailures && !reply.starts_with("HTTP/1.1 200 OK"); ++attempt) {
            reply = listener.exchange();
        }
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        EXPECT_TRUE(reply.ends_with(std::string(64, '0'))) << reply;
        EXPECT_EQ(listener.failures_thrown(), kFailures) << "not every injected failure was met";
        EXPECT_FALSE(listener.ended().has_value()) << listener.ended()->message();
    }
}

TEST(ListenerRecovery, EndsThroughOnEndWhenNoRetryCanBeSetUp) {
    for (const AcceptStep step : {AcceptStep::arm_accept, AcceptStep::register_accepted}) {
        SCOPED_TRACE(name_of(step));
        FaultyListener listener(step, 1, true);
        // The first accept fails at once; a failure after an accept needs a connection.
        if (step == AcceptStep::register_accepted) {
            EXPECT_EQ(listener.exchange(), "");
        }
        ASSERT_TRUE(listener.run_until([&] { return listener.ended().has_value(); })) << "accepting ended quietly";
        EXPECT_EQ(*listener.ended(), boost::system::errc::not_enough_memory) << listener.ended()->message();
        EXPECT_EQ(listener.failures_thrown(), 1);
        EXPECT_EQ(listener.exchange(), "") << "still served after the end";
    }
}

}  // namespace
}  // namespace quorvex::http
