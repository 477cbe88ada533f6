#include "control_api/reply.hpp"

#include <utility>

namespace quorvex::control_api {

Reply text_reply(std::string text) { return Reply{200, kTextContentType, std::move(text)}; }

Reply lasting_text_reply(std::string_view text) {
    Reply reply{200, kTextContentType, {}};
    reply.lasting_body = text;
    return reply;
}

}  // namespace quorvex::control_api
