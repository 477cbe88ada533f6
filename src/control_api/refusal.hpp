#pragma once

// What an endpoint yields when it does not take a request, how the refusals of
// all endpoints combine, and the reply that the combination becomes.

#include <optional>
#include <string>

#include "control_api/reply.hpp"

namespace quorvex::control_api {

enum class RefusalKind {
    method_not_allowed,      // 405
    unsupported_media_type,  // 415
    body_too_large,          // 413: a start body over Limits::max_start_body_size
    body_read_error,         // 400, with the HTTP layer's description
    body_decode_error,       // 400, with the decoder's message
};

struct SingleRefusal {
    RefusalKind kind;
    std::string detail = {};  // only for the two 400 kinds
};

// None (a `no_match`, which carries nothing) or one refusal: what the endpoints
// tried so far yield together. Combining keeps only the refusal whose reply would
// be sent, which is all that a combination of refusals is ever asked for, so
// folding the table's refusals into one value costs nothing per endpoint.
class Refusal {
public:
    Refusal() = default;                                          // none
    Refusal(SingleRefusal single) : value_(std::move(single)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool is_none() const { return !value_.has_value(); }

    // The refusal whose reply is sent: the highest status wins, except that 404
    // ranks lowest and 405 next; at equal status the later endpoint wins.
    // Null for none.
    [[nodiscard]] const SingleRefusal* preferred() const { return value_ ? &*value_ : nullptr; }

    friend Refusal combine_refusals(Refusal later, Refusal earlier);

private:
    std::optional<SingleRefusal> value_;
};

// The refusal of endpoints tried in turn: `later` from the endpoint tried last,
// `earlier` from all before it.
Refusal combine_refusals(Refusal later, Refusal earlier);

unsigned refusal_status(RefusalKind kind);
// 404 for none, else the status of the preferred refusal.
unsigned refusal_status(const Refusal& refusal);

// Status 404 with no header and no body for none; otherwise the preferred
// refusal's status and body text, Content-Type "text/plain; charset=utf-8".
Reply refusal_reply(const Refusal& refusal);

}  // namespace quorvex::control_api
