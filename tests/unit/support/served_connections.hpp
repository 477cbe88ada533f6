#pragma once

// What the tests that serve real loopback connections with the HTTP layer
// share: a control API that answers at once, a transport whose deadlines are
// hours (so that only the bound under test can end a connection), and a wait
// that runs a context until a condition holds, within a deadline generous
// enough for a slow, busy machine.

#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include <boost/asio/io_context.hpp>

#include "callers/caller.hpp"
#include "control_api/control_api.hpp"
#include "http/transport_limits.hpp"

namespace quorvex::testing {

// Long enough for a sanitizer build beside other work; a test that meets it
// has failed.
inline constexpr auto kGenerousWait = std::chrono::seconds(20);

// Handlers that answer every start and stop with an empty text at once; the
// digest is 64 zeros. `render_logs` gives each `logs` request its body.
inline control_api::Handlers answering_handlers(std::function<std::shared_ptr<const std::string>()> render_logs = [] {
    return std::make_shared<const std::string>();
}) {
    return control_api::Handlers{
        std::string(64, '0'),
        [](control_api::StartParams, callers::SharedCaller, std::stop_token, control_api::ReplyDone done) { done(""); },
        [](callers::SharedCaller, control_api::ReplyDone done) { done(""); },
        std::move(render_logs),
    };
}

// Every deadline of the transport an hour; the HTTP/2 deadlines are looked at
// often, so that one a test shortens acts soon.
inline http::TransportLimits transport_with_hours() {
    http::TransportLimits transport;
    transport.detection_timeout = std::chrono::hours(1);
    transport.idle_timeout = std::chrono::hours(1);
    transport.linger_timeout = std::chrono::hours(1);
    transport.http2_stalled_request_timeout = std::chrono::hours(1);
    transport.http2_request_timeout = std::chrono::hours(1);
    transport.http2_stalled_write_timeout = std::chrono::hours(1);
    transport.http2_watch_interval = std::chrono::milliseconds(10);
    return transport;
}

// Runs `context` one handler at a time until `condition` holds or `wait` has
// passed; returns whether it holds. A std::bad_alloc that escapes a handler
// does not end the run, as it does not end a thread of the service's runtime.
template <class Condition>
bool run_until(boost::asio::io_context& context, Condition condition, std::chrono::milliseconds wait = kGenerousWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
        try {
            context.run_one_for(std::chrono::milliseconds(50));
        } catch (const std::bad_alloc&) {
        }
        if (context.stopped()) context.restart();
    }
    return condition();
}

}  // namespace quorvex::testing
