#pragma once

// Which protocol a connection speaks, decided from its first bytes: HTTP/2 when
// they are the client connection preface, HTTP/1 as soon as they cannot be.

#include <string_view>

namespace quorvex::http {

inline constexpr std::string_view kHttp2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum class DetectedProtocol { http1, http2, undecided };

DetectedProtocol detect_protocol(std::string_view first_bytes);

}  // namespace quorvex::http
