#pragma once

// What only a test changes in the listener: the port, faults injected where
// the accept path allocates, and the caller of every connection. The service
// itself uses serve_control_api of listener.hpp.

#include <cstdint>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "http/listener.hpp"
#include "http/session_context.hpp"
#include "platform/result.hpp"

namespace quorvex::http {

// The places in the accept path that allocate, where a test makes an
// allocation fail.
enum class AcceptStep {
    arm_accept,         // starting the next accept
    register_accepted,  // inside Asio, registering the accepted socket before the handler runs
    hand_over,          // handing the accepted connection to its strand
    arm_retry,          // setting up the retry after a failure
};

// The listener of serve_control_api, on one context, with what only a test changes: the port
// (0: any), a hook called at each AcceptStep, which may throw std::bad_alloc as
// the allocation there may, and the caller of every connection (empty: the
// kernel's answer).
struct ListenerOptions {
    std::uint16_t port = kListenAddress.port;
    std::function<void(AcceptStep)> fault;
    CallerLookup caller_lookup;
};
platform::Result<std::uint16_t> serve_control_api(boost::asio::io_context& context, SessionContext& shared,
                                                  std::function<void(boost::system::error_code)> on_end,
                                                  ListenerOptions options);

}  // namespace quorvex::http
