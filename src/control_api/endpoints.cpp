#include "control_api/endpoints.hpp"

#include <array>

#include "control_api/media_type.hpp"

namespace quorvex::control_api {

namespace {

enum class Endpoint { ping, start, stop, logs };

struct EndpointRow {
    Endpoint endpoint;
    std::string_view method;
    std::string_view segment;
};

constexpr std::array<EndpointRow, 4> kEndpointTable{{
    {Endpoint::ping, "GET", "ping"},
    {Endpoint::start, "POST", "start"},
    {Endpoint::stop, "POST", "stop"},
    {Endpoint::logs, "GET", "logs"},
}};

// Advances `cursor` past `segment` and the "/" after it when the path's next
// segment is exactly `segment` (case-sensitive, no percent-decoding).
bool take_segment(std::string_view path, std::size_t& cursor, std::string_view segment) {
    const std::string_view rest = path.substr(cursor);
    const std::size_t end = rest.find('/');
    if (rest.substr(0, end) != segment) return false;
    cursor += segment.size();
    if (end != std::string_view::npos) ++cursor;
    return true;
}

// The `start` endpoint's body step. Without the body (step one) it ends at the
// Content-Type check; with it, it decodes StartParams.
std::variant<StartParams, Refusal, NeedsStartBody> decode_start_request(const RouteHead& head, ReceivedBody* body) {
    if (head.content_type && !names_json(*head.content_type)) {
        return Refusal(SingleRefusal{.kind = RefusalKind::unsupported_media_type});
    }
    if (body == nullptr) return NeedsStartBody{};
    if (auto* refusal = std::get_if<SingleRefusal>(body)) return Refusal(std::move(*refusal));

    auto decoded = decode_start_params(std::get<std::string>(*body));
    if (!decoded) {
        return Refusal(
            SingleRefusal{.kind = RefusalKind::body_decode_error, .detail = std::move(decoded.error().message)});
    }
    return std::move(*decoded);
}

// What one endpoint makes of a request: a refusal, or what taking it leads to.
using Verdict = std::variant<Refusal, Reply, NeedsStartBody, AcceptedStart, AcceptedStop>;

Verdict judge(const EndpointRow& row, std::string_view path, const RouteHead& head, ReceivedBody* body,
              const Handlers& handlers) {
    if (head.method != row.method) return Refusal(SingleRefusal{.kind = RefusalKind::method_not_allowed});
    // Every endpoint reads from the same cursor, so a refusing one leaves nothing behind.
    std::size_t cursor = path.starts_with('/') ? 1 : 0;
    if (!take_segment(path, cursor, row.segment)) return Refusal{};  // no_match
    switch (row.endpoint) {
        // The digest lives as long as the handlers: every ping sends it uncopied.
        case Endpoint::ping: return lasting_text_reply(handlers.allowed_digest);
        case Endpoint::stop: return AcceptedStop{};
        case Endpoint::logs: {
            Reply reply = text_reply({});
            reply.content_type = kLogsContentType;
            reply.shared_body = handlers.render_logs();
            return reply;
        }
        case Endpoint::start: {
            auto decoded = decode_start_request(head, body);
            if (std::holds_alternative<NeedsStartBody>(decoded)) return NeedsStartBody{};
            if (auto* params = std::get_if<StartParams>(&decoded)) return AcceptedStart{std::move(*params)};
            return std::get<Refusal>(std::move(decoded));
        }
    }
    return Refusal{};  // unreachable: every endpoint is listed above
}

// The table as a fold: each endpoint's refusal is combined into those of the
// endpoints before it, until one endpoint takes the request; if none does, the
// combined refusal becomes the reply.
Verdict match(const RouteHead& head, ReceivedBody* body, const Handlers& handlers) {
    const std::string_view path = request_path(head.target);
    Refusal refusals;
    for (const EndpointRow& row : kEndpointTable) {
        Verdict verdict = judge(row, path, head, body, handlers);
        auto* refusal = std::get_if<Refusal>(&verdict);
        if (refusal == nullptr) return verdict;
        refusals = combine_refusals(std::move(*refusal), std::move(refusals));
    }
    return refusal_reply(refusals);
}

}  // namespace

bool drives_core(const RouteHead& head) {
    const std::string_view path = request_path(head.target);
    for (const EndpointRow& row : kEndpointTable) {
        std::size_t cursor = path.starts_with('/') ? 1 : 0;
        if (row.endpoint != Endpoint::ping && head.method == row.method && take_segment(path, cursor, row.segment))
            return true;
    }
    return false;
}

std::string_view request_path(std::string_view target) {
    if (!target.starts_with('/')) {
        // Absolute form: skip "scheme://authority".
        if (const std::size_t scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
            const std::size_t path_start = target.find_first_of("/?", scheme_end + 3);
            target = path_start == std::string_view::npos ? std::string_view{} : target.substr(path_start);
        }
    }
    return target.substr(0, target.find('?'));
}

RouteOutcome route_request(const RouteHead& head, const Handlers& handlers) {
    // Without a body the start endpoint stops at NeedsStartBody.
    Verdict verdict = match(head, nullptr, handlers);
    if (std::holds_alternative<NeedsStartBody>(verdict)) return NeedsStartBody{};
    if (std::holds_alternative<AcceptedStop>(verdict)) return AcceptedStop{};
    return std::get<Reply>(std::move(verdict));
}

BodyOutcome route_request(const RouteHead& head, ReceivedBody body, const Handlers& handlers) {
    Verdict verdict = match(head, &body, handlers);
    if (auto* accepted = std::get_if<AcceptedStart>(&verdict)) return std::move(*accepted);
    return std::get<Reply>(std::move(verdict));
}

}  // namespace quorvex::control_api
