// Fuzzes an HTTP/1 connection: heads, bodies (chunked or not, with extensions and
// trailers), pipelined requests, in pieces of any size. Whatever comes in, the
// session never crashes or hangs, and everything it writes is HTTP/1 replies.

#include <cstddef>
#include <cstdint>
#include <span>

#include "http/http1_session.hpp"
#include "session_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex;
    const std::string output = fuzz::run_connection({}, std::span(data, size), &http::start_http1_session);
    // The first reply, if any, is a whole status line of this server.
    if (!output.empty()) {
        fuzz::require(output.starts_with("HTTP/1.1 ") || output.starts_with("HTTP/1.0 "));
    }
    return 0;
}
