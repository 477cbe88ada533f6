// The plain-text replies that several endpoints give.

#include "control_api/reply.hpp"

#include <utility>

namespace quorvex::control_api {

Reply text_reply(std::string text) { return Reply{200, kTextContentType, std::move(text)}; }

Reply lasting_text_reply(std::string_view text) {
    return Reply{.status = 200, .content_type = kTextContentType, .lasting_body = text};
}

}  // namespace quorvex::control_api
