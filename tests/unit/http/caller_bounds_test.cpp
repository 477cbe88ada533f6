// What one caller can make the service hold, through the real listener and
// sessions on a port of their own, with small injected bounds: connections per
// caller and in total, unsent `logs` replies, HTTP/2 replies that a shut window
// holds, HTTP/2 header decoding, and HTTP/1 trailer sections. The service runs
// on a thread of its own; the test's clients block on theirs. Every caller here
// is the test's own account, under a policy that admits everyone: the caps
// between callers are the registry's (tests/unit/callers/connection_registry_test.cpp), and
// tests/e2e/test_caller_bounds.py runs them with two accounts.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "callers/limits.hpp"
#include "callers/log_reply_ledger.hpp"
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

using testing::kGenerousWait;
constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds wait = kGenerousWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return condition();
}

// The bounds of requests, and those of callers under test; every deadline of
// the transport is an hour, so that only the bound under test acts.
struct Bounds {
    control_api::Limits requests;
    callers::Limits callers;
};

// The listener and its sessions on a thread of their own. `render_logs` gives
// each `logs` request its body.
class Service {
public:
    explicit Service(
        const Bounds& limits,
        std::function<std::shared_ptr<const std::string>()> render_logs =
            [] { return std::make_shared<const std::string>(); },
        const TransportLimits& transport = testing::transport_with_hours())
        : api_{testing::answering_handlers(std::move(render_logs)),
               {},
               // Every caller may read the log: what is under test is what it holds.
               *callers::CallerPolicy::parse("any"),
               limits.requests,
               limits.callers},
          shared_{.api = api_, .transport = transport} {
        // Every connection is the test's own account, as the kernel would say:
        // under Wine the lookup can miss a socket its process has not used yet.
        auto listening = serve_control_api(
            context_, shared_, [](error_code) {},
            ListenerOptions{.port = 0, .fault = {}, .caller_lookup = [](const ConnectionSocket&) {
                                return callers::trusted_caller("the test");
                            }});
        EXPECT_TRUE(listening.has_value());
        if (listening) port_ = *listening;
        runner_ = std::thread([this] { context_.run(); });
    }
    ~Service() {
        work_.reset();
        context_.stop();
        runner_.join();
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::uint16_t port() const { return port_; }
    SessionContext& shared() { return shared_; }

private:
    control_api::ControlApi api_;
    SessionContext shared_;
    asio::io_context context_{1};  // after what its handlers use: destroyed first
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context_);
    std::uint16_t port_ = 0;
    std::thread runner_;
};

// One client connection, read with a deadline.
class Client {
public:
    explicit Client(std::uint16_t port) { socket_.connect({asio::ip::address_v4::loopback(), port}); }

    void send(std::string_view bytes) {
        error_code ignored;
        asio::write(socket_, asio::buffer(bytes), ignored);
    }

    // Reads until `done` holds of what came, or the service ends the
    // connection; false when neither happened within `wait`.
    bool read_until(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds wait = kGenerousWait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!closed_ && !done(received_)) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            read_some(50ms);
        }
        return true;
    }
    bool read_until_closed(std::chrono::milliseconds wait = kGenerousWait) {
        return read_until([](const std::string&) { return false; }, wait) && closed_;
    }
    // Whether the service has ended the connection by now (waits `wait` for it).
    bool closed_within(std::chrono::milliseconds wait) {
        read_until([](const std::string&) { return false; }, wait);
        return closed_;
    }

    const std::string& received() const { return received_; }
    asio::ip::tcp::socket& socket() { return socket_; }
    asio::io_context& context() { return context_; }
    void feed_received(std::string_view bytes) { received_.append(bytes); }

    // One read of at most `slice`; what it brought is in received().
    std::size_t read_some(std::chrono::milliseconds slice) {
        std::size_t got = 0;
        socket_.async_read_some(asio::buffer(chunk_), [&](error_code ec, std::size_t n) {
            received_.append(chunk_.data(), n);
            got = n;
            if (ec && ec != asio::error::operation_aborted) closed_ = true;  // not the end of a slice
        });
        context_.run_for(slice);
        if (!context_.stopped()) {
            socket_.cancel();
            context_.run();
        }
        context_.restart();
        return got;
    }

    bool closed() const { return closed_; }

private:
    asio::io_context context_{1};
    asio::ip::tcp::socket socket_{context_};
    std::array<char, 65536> chunk_{};
    std::string received_;
    bool closed_ = false;
};

// An HTTP/2 client on nghttp2's own client session.
class Http2Client {
public:
    Http2Client(std::uint16_t port, std::vector<nghttp2_settings_entry> settings) : client_(port) {
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                          const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
                if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
                    static_cast<Http2Client*>(self)->status[frame->hd.stream_id] =
                        std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
                }
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks,
            [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* self) {
                static_cast<Http2Client*>(self)->body[id].append(reinterpret_cast<const char*>(data), len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* self) {
                auto& client = *static_cast<Http2Client*>(self);
                if (frame->hd.type == NGHTTP2_RST_STREAM)
                    client.reset[frame->hd.stream_id] = frame->rst_stream.error_code;
                if (frame->hd.type == NGHTTP2_GOAWAY) client.goaway = frame->goaway.error_code;
                if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) client.ended[frame->hd.stream_id] = true;
                return 0;
            });
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // Large header blocks are what some tests send on purpose.
        nghttp2_option_set_max_send_header_block_length(option, std::size_t{64} * 1024 * 1024);
        nghttp2_session_client_new2(&session_, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    }
    ~Http2Client() { nghttp2_session_del(session_); }
    Http2Client(const Http2Client&) = delete;
    Http2Client& operator=(const Http2Client&) = delete;

    std::int32_t request(std::string_view method, std::string_view path,
                         const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        std::vector<std::pair<std::string, std::string>> fields{{":method", std::string(method)},
                                                                {":path", std::string(path)},
                                                                {":scheme", "http"},
                                                                {":authority", "127.0.0.1"}};
        fields.insert(fields.end(), extra.begin(), extra.end());
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields) {
            nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                                     NGHTTP2_NV_FLAG_NONE});
        }
        return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    }

    // Sends what the session wants and feeds it what comes, until `done` holds
    // or the connection ends; false when neither happened within `wait`.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds wait = kGenerousWait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            for (;;) {
                const std::uint8_t* data = nullptr;
                const auto n = nghttp2_session_mem_send(session_, &data);
                if (n <= 0) break;
                client_.send({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)});
            }
            if (done() || client_.closed()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            const std::size_t before = client_.received().size();
            client_.read_some(20ms);
            const std::string& all = client_.received();
            if (all.size() > before) {
                nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(all.data() + before),
                                         all.size() - before);
            }
        }
    }

    bool closed() const { return client_.closed(); }

    std::map<std::int32_t, int> status;
    std::map<std::int32_t, std::string> body;
    std::map<std::int32_t, std::uint32_t> reset;
    std::map<std::int32_t, bool> ended;
    std::optional<std::uint32_t> goaway;

private:
    Client client_;
    nghttp2_session* session_ = nullptr;
};

// -- Connections

TEST(CallerBounds, PastTheCallersCapItsConnectionIdleLongestCloses) {
    Bounds limits;
    limits.callers.max_connections_per_caller = 3;
    Service service(limits);
    std::vector<std::unique_ptr<Client>> clients;
    const auto connect = [&] {
        clients.push_back(std::make_unique<Client>(service.port()));
        const std::size_t expected = std::min<std::size_t>(clients.size(), 3);
        ASSERT_TRUE(eventually([&] { return service.shared().connections.count() == expected; }));
    };
    connect();
    connect();
    connect();
    // The first serves a request and is idle again, after the two others: the
    // second has been idle longest.
    clients[0]->send(kPing);
    ASSERT_TRUE(clients[0]->read_until([](const std::string& r) { return r.ends_with(std::string(64, '0')); }));
    connect();
    EXPECT_TRUE(clients[1]->read_until_closed()) << "the connection idle longest closes";
    EXPECT_FALSE(clients[0]->closed_within(100ms));
    EXPECT_FALSE(clients[2]->closed_within(100ms));
    clients[3]->send(kPing);
    EXPECT_TRUE(clients[3]->read_until([](const std::string& r) { return r.ends_with(std::string(64, '0')); }))
        << "the newcomer is served";
}

TEST(CallerBounds, ACallerWhoseConnectionsAreAllBusyLosesTheNewOneAtOnce) {
    for (const bool total : {false, true}) {
        SCOPED_TRACE(total ? "the total cap" : "the cap per caller");
        Bounds limits;
        (total ? limits.callers.max_connections : limits.callers.max_connections_per_caller) = 2;
        Service service(limits);
        std::vector<std::unique_ptr<Client>> busy;
        for (int i = 0; i < 2; ++i) {
            busy.push_back(std::make_unique<Client>(service.port()));
            busy.back()->send("GET /ping HTTP/1.1\r\n");  // a head that has begun: busy
        }
        ASSERT_TRUE(eventually([&] { return service.shared().connections.count() == 2; }));
        // The head's first bytes have reached the session before the next comes.
        std::this_thread::sleep_for(100ms);
        Client refused(service.port());
        EXPECT_TRUE(refused.read_until_closed()) << "closed at once";
        EXPECT_EQ(refused.received(), "");
        for (auto& client : busy) {
            client->send("Host: 127.0.0.1\r\n\r\n");
            EXPECT_TRUE(client->read_until([](const std::string& r) { return r.ends_with(std::string(64, '0')); }))
                << "the busy ones are served";
        }
    }
}

TEST(CallerBounds, AnHttp2ConnectionWithoutStreamsIsIdle) {
    Bounds limits;
    limits.callers.max_connections_per_caller = 2;
    Service service(limits);
    Http2Client first(service.port(), {});
    ASSERT_TRUE(first.pump_until([&] { return service.shared().connections.count() == 1; }));
    Http2Client second(service.port(), {});
    const auto id = second.request("GET", "/ping");
    ASSERT_TRUE(second.pump_until([&] { return second.ended[id]; }));
    ASSERT_TRUE(eventually([&] { return service.shared().connections.count() == 2; }));
    Client third(service.port());
    EXPECT_TRUE(first.pump_until([&] { return first.closed(); }, 2s) && first.closed())
        << "the HTTP/2 connection without streams made room";
    third.send(kPing);
    EXPECT_TRUE(third.read_until([](const std::string& r) { return r.ends_with(std::string(64, '0')); }));
}

// -- HTTP/1 trailer sections

std::string chunked_request(std::string_view method, std::string_view path, std::string_view trailer) {
    const std::string body = R"({"path": "/no/such/file", "arg": ""})";
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    request += size + body + "\r\n0\r\n";
    request += trailer;
    request += "\r\n";
    return request;
}

TEST(HttpBounds, Http1TrailerSectionsOverTheHeadBoundGet431) {
    std::string twenty_fields;
    for (int i = 0; i < 20; ++i) twenty_fields += "X-T" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
    const std::string one_field = "X-T: " + std::string(20000 - 7, 't') + "\r\n";
    const std::string small = "X-T: " + std::string(1000, 't') + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string_view status;
    };
    const std::vector<Case> cases{
        {"one field of 20,000 bytes after a start body", chunked_request("POST", "/start", one_field), "431"},
        {"20 fields of 1,000 bytes after a start body", chunked_request("POST", "/start", twenty_fields), "431"},
        {"20,000 bytes after a body nothing reads", chunked_request("GET", "/ping", one_field), "431"},
        {"1,000 bytes", chunked_request("POST", "/start", small), "200"},
    };
    Service service(Bounds{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(service.port());
        client.send(c.request);
        ASSERT_TRUE(client.read_until([](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; }));
        EXPECT_TRUE(client.received().starts_with("HTTP/1.1 " + std::string(c.status))) << client.received();
        if (c.status == "431") {
            EXPECT_NE(client.received().find("The request's head is too large"), std::string::npos);
        }
    }
}

// -- logs replies

TEST(HttpBounds, LogRepliesPastTheBoundsGet503UntilTheHeldOnesAreSent) {
    static constexpr std::size_t kSnapshot = 100 * 1024;
    for (const bool total : {false, true}) {
        SCOPED_TRACE(total ? "the total" : "the bound per caller");
        Bounds limits;
        (total ? limits.callers.log_reply_bytes : limits.callers.log_reply_bytes_per_caller) = kSnapshot * 3 / 2;
        // A ring that changes between every two reads: no snapshot is shared.
        Service service(limits, [] { return std::make_shared<const std::string>(kSnapshot, 'l'); });

        // A reader whose stream window stays shut holds its snapshot unsent.
        Http2Client holder(service.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
        const auto held = holder.request("GET", "/logs");
        ASSERT_TRUE(holder.pump_until([&] { return holder.status.contains(held); }));
        EXPECT_EQ(holder.status[held], 200);
        EXPECT_EQ(service.shared().log_replies.held_bytes(), kSnapshot);

        Client reader(service.port());
        reader.send("GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(reader.read_until([](const std::string& r) { return r.ends_with("read"); }));
        EXPECT_TRUE(reader.received().starts_with("HTTP/1.1 503 ")) << reader.received().substr(0, 40);
        EXPECT_TRUE(reader.received().ends_with(callers::kLogRepliesBusy));
    }
}

TEST(HttpBounds, ASharedSnapshotIsCountedOnce) {
    constexpr std::size_t kSnapshot = 100 * 1024;
    Bounds limits;
    limits.callers.log_reply_bytes_per_caller = kSnapshot * 3 / 2;
    const auto unchanged = std::make_shared<const std::string>(kSnapshot, 'l');
    Service service(limits, [unchanged] { return unchanged; });
    std::vector<std::unique_ptr<Http2Client>> holders;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<Http2Client>(
            service.port(), std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
        auto& holder = *holders.back();
        const auto id = holder.request("GET", "/logs");
        ASSERT_TRUE(holder.pump_until([&] { return holder.status.contains(id); }));
        EXPECT_EQ(holder.status[id], 200) << i;
    }
    EXPECT_EQ(service.shared().log_replies.held_bytes(), kSnapshot);
}

TEST(HttpBounds, Http2ReplyThatAShutWindowHoldsIsResetAfterTheWriteTimeout) {
    auto transport = testing::transport_with_hours();
    transport.http2_stalled_write_timeout = 200ms;
    Service service(
        Bounds{}, [] { return std::make_shared<const std::string>(1000, 'l'); }, transport);
    Http2Client client(service.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    const auto id = client.request("GET", "/logs");
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.pump_until([&] { return client.reset.contains(id); }));
    EXPECT_EQ(client.reset[id], std::uint32_t{NGHTTP2_CANCEL});
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
    EXPECT_EQ(client.status[id], 200) << "the head went; the body could not";
    EXPECT_TRUE(eventually([&] { return service.shared().log_replies.held_bytes() == 0; })) << "its snapshot went";
    EXPECT_FALSE(client.closed()) << "the stream ends, not the connection";
}

// -- HTTP/2 header decoding

// A field that nghttp2's encoder puts in the dynamic table once and names with
// one byte ever after.
std::vector<std::pair<std::string, std::string>> references(std::size_t count) {
    return std::vector<std::pair<std::string, std::string>>(count, {"x-big", std::string(2900, 'b')});
}

TEST(HttpBounds, Http2HeaderBlockFarOverTheBoundIsResetUndecoded) {
    Service service(Bounds{});
    Http2Client client(service.port(), {});
    const auto big = client.request("GET", "/ping", references(1000));  // about 4 KiB that decode to 2.9 MB
    ASSERT_TRUE(client.pump_until([&] { return client.reset.contains(big) || client.status.contains(big); }));
    EXPECT_TRUE(client.reset.contains(big));
    EXPECT_FALSE(client.status.contains(big)) << "reset, not answered";
    const auto ping = client.request("GET", "/ping");
    ASSERT_TRUE(client.pump_until([&] { return client.ended[ping]; }));
    EXPECT_EQ(client.status[ping], 200) << "the connection goes on, its table in step";
    // Just over the bound: still the 431 of a head too large.
    const auto over = client.request("GET", "/ping", {{"x-over", std::string(20 * 1024, 'o')}});
    ASSERT_TRUE(client.pump_until([&] { return client.ended[over]; }));
    EXPECT_EQ(client.status[over], 431);
}

TEST(HttpBounds, Http2HeaderDecodingIsBoundedByTheBytesSent) {
    Service service(Bounds{});
    Http2Client client(service.port(), {});
    // Twelve references a stream: each block stays under the reset size, and
    // costs the client some 30 bytes.
    for (int i = 0; i < 200; ++i) client.request("GET", "/ping", references(12));
    ASSERT_TRUE(client.pump_until([&] { return client.goaway.has_value() && client.closed(); }));
    EXPECT_EQ(*client.goaway, std::uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
}

TEST(HttpBounds, Http2ClientThatRepeatsItsHeadersIsServed) {
    Service service(Bounds{});
    Http2Client client(service.port(), {});
    const std::vector<std::pair<std::string, std::string>> usual{
        {"user-agent", "client/1.0 (" + std::string(100, 'u') + ")"},
        {"accept", "*/*"},
        {"x-token", std::string(300, 't')}};
    for (int round = 0; round < 10; ++round) {
        std::vector<std::int32_t> ids;
        for (int i = 0; i < 100; ++i) ids.push_back(client.request("GET", "/ping", usual));
        ASSERT_TRUE(client.pump_until([&] {
            for (const auto id : ids) {
                if (!client.ended[id]) return false;
            }
            return true;
        }));
        for (const auto id : ids) ASSERT_EQ(client.status[id], 200) << round;
    }
    EXPECT_FALSE(client.goaway.has_value());
}

}  // namespace
}  // namespace quorvex::http
