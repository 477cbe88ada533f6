#pragma once

// The bytes of an HTTP/1 reply, written into one buffer so that a reply leaves
// in one write.

#include <string>
#include <string_view>

#include "control_api/reply.hpp"

namespace quorvex::http {

struct Http1Framing {
    unsigned version = 11;       // 10 or 11, the request's
    bool keep_alive = true;      // whether the connection stays open afterwards
    bool head = false;           // a reply to HEAD announces its length but has no body
    std::string_view date = {};  // IMF-fixdate
};

// Replaces `out` with the status line, Content-Type (if any), Date, Connection
// (where the version's default differs), Content-Length and the body. A shared
// body is left out: it is written from where it lives, after `out`.
void serialize_http1_reply(const control_api::Reply& reply, const Http1Framing& framing, std::string& out);

}  // namespace quorvex::http
