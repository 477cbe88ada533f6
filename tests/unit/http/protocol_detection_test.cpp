/*
 * Checks that detect_protocol stays undecided while the bytes so far could still become the HTTP/2
 * preface, and names a protocol once they complete it or differ.
 */
#include "http/protocol_detection.hpp"

#include <gtest/gtest.h>

namespace quorvex::http {
namespace {

TEST(DetectProtocol, DecidesAsSoonAsTheBytesAllow) {
    const std::string preface(kHttp2ClientPreface);
    // "P" may still begin POST or the preface; 23 bytes are one short of its 24; "PRI * HTTP/1.1"
    // departs from it only at the major version digit.
    const std::vector<std::pair<std::string, DetectedProtocol>> cases = {
        {"", DetectedProtocol::undecided},
        {"P", DetectedProtocol::undecided},
        {preface.substr(0, 23), DetectedProtocol::undecided},
        {preface, DetectedProtocol::http2},
        {preface + "\x00\x00\x00\x04", DetectedProtocol::http2},
        {"G", DetectedProtocol::http1},
        {"POST /start HTTP/1.1\r\n", DetectedProtocol::http1},
        {"PRI * HTTP/1.1\r\n", DetectedProtocol::http1},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(detect_protocol(bytes), expected) << bytes;
    }
}

}  // namespace
}  // namespace quorvex::http
