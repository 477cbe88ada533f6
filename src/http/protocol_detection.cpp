/*
 * Compares a connection's first bytes with the HTTP/2 preface, over the shorter length of the two.
 */
#include "http/protocol_detection.hpp"

#include <algorithm>

namespace quorvex::http {

DetectedProtocol detect_protocol(std::string_view first_bytes) {
    const std::size_t compared = std::min(first_bytes.size(), kHttp2ClientPreface.size());
    if (first_bytes.substr(0, compared) != kHttp2ClientPreface.substr(0, compared)) return DetectedProtocol::http1;
    // A partial match, even of no bytes, stays undecided: "PR" waits, "PU" is already http1.
    return compared == kHttp2ClientPreface.size() ? DetectedProtocol::http2 : DetectedProtocol::undecided;
}

}  // namespace quorvex::http
