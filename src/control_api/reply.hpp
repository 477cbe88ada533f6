#pragma once

// A reply as the endpoint table builds it, before the HTTP layer adds the date and
// the framing.

#include <memory>
#include <string>
#include <string_view>

namespace quorvex::control_api {

inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kLogsContentType = "text/plain";

struct Reply {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string body;
    // A body that other replies share (the logs snapshot); when set, it is the
    // body and `body` stays empty. It lives as long as some reply still sends it.
    std::shared_ptr<const std::string> shared_body = nullptr;

    [[nodiscard]] std::string_view body_text() const { return shared_body ? std::string_view(*shared_body) : body; }
};

// Status 200, the text as body, Content-Type "text/plain; charset=utf-8".
Reply text_reply(std::string text);

}  // namespace quorvex::control_api
