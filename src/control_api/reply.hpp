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
    // One of the constants above, or empty: no Content-Type header. A view, so
    // that a reply costs no allocation for it; what it views outlives every reply.
    std::string_view content_type = {};
    std::string body = {};
    // A body that other replies share (the logs snapshot); when set, it is the
    // body and `body` stays empty. It lives as long as some reply still sends it.
    std::shared_ptr<const std::string> shared_body = nullptr;
    // A body that outlives every reply (the allowed digest that ping sends):
    // when it views something, it is the body, uncopied, and `body` stays empty.
    std::string_view lasting_body{};

    [[nodiscard]] std::string_view body_text() const {
        if (shared_body) return *shared_body;
        return lasting_body.data() != nullptr ? lasting_body : std::string_view(body);
    }
};

// Status 200, the text as body, Content-Type "text/plain; charset=utf-8".
Reply text_reply(std::string text);
// The same with a body that outlives the reply (see Reply::lasting_body).
Reply lasting_text_reply(std::string_view text);

}  // namespace quorvex::control_api
