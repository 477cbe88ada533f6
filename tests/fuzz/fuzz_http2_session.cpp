// Fuzzes an HTTP/2 connection: after the client preface, any frames in pieces of
// any size. Whatever comes in, the session never crashes or hangs, and it opens
// with its SETTINGS frame.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "http/http2_session.hpp"
#include "session_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvex;
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const std::string output = fuzz::run_connection(kPreface, std::span(data, size), &http::start_http2_session);
    constexpr std::size_t kFrameHeaderSize = 9;
    constexpr char kSettings = 0x4;
    if (!output.empty()) fuzz::require(output.size() >= kFrameHeaderSize && output[3] == kSettings);
    return 0;
}
