#pragma once

// Runs one connection of the service's HTTP layer, fed by a fuzzer: the session
// serves one end of a local socketpair (no network, no port), the input is written
// into the other end in pieces, the replies are read back, and the session must
// end once the input has. Handlers answer at once, so that the HTTP layer alone
// is under test.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/connection.hpp"
#include "http/session_context.hpp"

namespace quorvex::fuzz {

// A broken invariant must stop the fuzzer even in a build without asserts.
inline void require(bool condition) {
    if (!condition) std::abort();
}

inline http::SessionContext& fuzz_sessions() {
    static control_api::ControlApi api{
        control_api::Handlers{
            std::string(64, '0'),
            [](control_api::StartParams params, callers::SharedCaller, std::stop_token, control_api::ReplyDone done) {
                done(params.path);
            },
            [](callers::SharedCaller, control_api::ReplyDone done) { done(std::string()); },
            [] { return std::make_shared<const std::string>("a line\n\nanother\n"); },
        },
        {"app://client"},
    };
    static http::SessionContext shared{.api = api};
    return shared;
}

// Feeds `prefix` and then `input` to a session that `start_session` starts on
// the served end; returns everything the session wrote. The input's first byte
// picks the size of the pieces it is written in, so that heads, frames and
// bodies also arrive split.
template <class StartSession>
std::string run_connection(std::string_view prefix, std::span<const std::uint8_t> input, StartSession start_session) {
    std::size_t piece = 4096;
    if (!input.empty()) {
        piece = std::size_t{1} + input[0] * std::size_t{16};
        input = input.subspan(1);
    }
    std::string data(prefix);
    data.append(reinterpret_cast<const char*>(input.data()), input.size());

    int ends[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0);
    const int client = ends[1];
    std::string output;
    {
        boost::asio::io_context context(1);
        http::ConnectionSocket served(boost::asio::make_strand(context));
        // The session only reads, writes, waits and closes: the address family of
        // its socket is nothing to it.
        served.assign(boost::asio::ip::tcp::v4(), ends[0]);
        start_session(std::move(served), boost::beast::flat_buffer(), fuzz_sessions(),
                      std::make_shared<const callers::Caller>(callers::trusted_caller("fuzz")),
                      callers::ConnectionSlot{});  // a session of its own: no registry counts it

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::size_t written = 0;
        bool input_ended = false;
        char sink[65536];
        while (!context.stopped()) {
            if (written < data.size()) {
                const ssize_t n =
                    ::send(client, data.data() + written, std::min(piece, data.size() - written), MSG_NOSIGNAL);
                if (n > 0) written += static_cast<std::size_t>(n);
            } else if (!input_ended) {
                ::shutdown(client, SHUT_WR);
                input_ended = true;
            }
            context.poll();
            for (ssize_t n; (n = ::recv(client, sink, sizeof sink, 0)) > 0;)
                output.append(sink, static_cast<std::size_t>(n));
            // A session that outlives its input by this long waits for something
            // that will never come: a hang is a finding too.
            require(std::chrono::steady_clock::now() < deadline);
        }
    }
    ::close(client);
    return output;
}

}  // namespace quorvex::fuzz
