#pragma once

// Hands free memory back to the system a moment after a crowd of connections
// has gone, when what the crowd's last requests still held (a reply being
// written, a core its last stop ended) has gone too.

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quorvex::http {

// Hands free memory back to the system a moment after a crowd of connections
// has gone (callers::ConnectionRegistry::set_crowd_gone_hook); one timer, on a strand of
// its own, since the hook comes from any connection's thread.
class LateMemoryReturn : public std::enable_shared_from_this<LateMemoryReturn> {
public:
    LateMemoryReturn(boost::asio::io_context& context, std::chrono::milliseconds delay)
        : timer_(boost::asio::make_strand(context)), delay_(delay) {}

    // From any thread; a later call moves the return on.
    void schedule() noexcept;

private:
    boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                      boost::asio::strand<boost::asio::io_context::executor_type>>
        timer_;
    std::chrono::milliseconds delay_;
};

}  // namespace quorvex::http
