#pragma once

// The socket and timer types of one client connection. Each connection runs on
// a strand of one serving thread's own io_context (the listener hands them out
// in turn), named by its concrete type so that no operation pays for a
// type-erased executor.

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quorvex::http {

// Runs one step of a connection's work; whatever a peer's bytes make it throw
// ends that connection (`end_connection`), never the service. Every completion
// handler of a session runs through here.
template <class Step, class EndConnection>
void run_or_end_connection(Step&& step, EndConnection&& end_connection) noexcept {
    try {
        step();
    } catch (...) {
        end_connection();
    }
}

using ConnectionExecutor = boost::asio::strand<boost::asio::io_context::executor_type>;
using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, ConnectionExecutor>;
using ConnectionTimer =
    boost::asio::basic_waitable_timer<std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>,
                                      ConnectionExecutor>;

}  // namespace quorvex::http
