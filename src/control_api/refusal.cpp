#include "control_api/refusal.hpp"

namespace quorvex::control_api {

namespace {

constexpr unsigned kNoMatchStatus = 404;
constexpr unsigned kMethodNotAllowedStatus = 405;

}  // namespace

unsigned refusal_status(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::method_not_allowed: return kMethodNotAllowedStatus;
        case RefusalKind::unsupported_media_type: return 415;
        case RefusalKind::body_too_large: return 413;
        case RefusalKind::body_read_error:
        case RefusalKind::body_decode_error: return 400;
    }
    return 500;  // unreachable: every kind is listed above
}

Refusal combine_refusals(Refusal later, Refusal earlier) {
    if (later.is_none()) return earlier;
    if (earlier.is_none()) return later;
    // Neither side is a no_match (404), so only 405 ranks below the rest.
    const unsigned sa = refusal_status(later.value_->kind);
    const unsigned sb = refusal_status(earlier.value_->kind);
    if (sb == kMethodNotAllowedStatus) return later;
    if (sa == kMethodNotAllowedStatus) return earlier;
    if (sa < sb) return earlier;
    return later;
}

unsigned refusal_status(const Refusal& refusal) {
    const SingleRefusal* preferred = refusal.preferred();
    return preferred == nullptr ? kNoMatchStatus : refusal_status(preferred->kind);
}

Reply refusal_reply(const Refusal& refusal) {
    const SingleRefusal* preferred = refusal.preferred();
    if (preferred == nullptr) return Reply{.status = kNoMatchStatus};  // no header, no body

    std::string body;
    switch (preferred->kind) {
        case RefusalKind::method_not_allowed: body = "HTTP method not allowed"; break;
        case RefusalKind::unsupported_media_type: body = "The request's content-type is not supported"; break;
        case RefusalKind::body_too_large: body = "The request's body is too large"; break;
        case RefusalKind::body_read_error: body = "Request body read error: " + preferred->detail; break;
        case RefusalKind::body_decode_error: body = "Request body deserialize error: " + preferred->detail; break;
    }
    return Reply{refusal_status(preferred->kind), kTextContentType, std::move(body)};
}

}  // namespace quorvex::control_api
