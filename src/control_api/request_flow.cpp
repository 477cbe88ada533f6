#include "control_api/request_flow.hpp"

#include <utility>

#include "callers/audit_event.hpp"

namespace quorvex::control_api {

namespace {

constexpr std::string_view kBudgetWaitExpiredText =
    "The service is busy receiving other start requests; try the start again later";

}  // namespace

FlowStep RequestFlow::begin(const RequestHead& request, FlowHost& host) {
    ++request_;
    if (auto refusal = refuse_by_source(request.source(), api_.allowed_origins)) return finish(std::move(*refusal));
    const RouteHead head = request.route();
    const std::optional<std::uint64_t> announced = request.announced_length();
    // Before the body: a caller whom the policy does not admit sends nothing
    // that the service takes in.
    if (!caller_->allowed && drives_core(head)) {
        if (api_.audit_trail != nullptr) {
            callers::AuditEvent event = callers::audit_event(callers::AuditKind::caller_refused, caller_.get());
            event.request = std::string(head.method) + " " + std::string(request_path(head.target));
            event.reason = "not admitted by the caller policy";
            api_.audit_trail->record(event);
        }
        return finish(caller_not_allowed_reply());
    }
    RouteOutcome outcome = route_request(head, api_.handlers);
    if (auto* reply = std::get_if<Reply>(&outcome)) return finish(std::move(*reply));
    if (std::holds_alternative<AcceptedStop>(outcome)) {
        api_.handlers.stop_core(caller_, reply_later(host));
        return AwaitReply{};
    }

    // The start endpoint wants the body; one announced too large is refused
    // before any of it is read.
    head_ = head;
    announced_ = announced;
    if (announced && !fits(*announced)) {
        return refuse_body(SingleRefusal{.kind = RefusalKind::body_too_large});
    }
    // Nothing of the body is taken in until the budget has room for what it may
    // need; the wait is the service's, not the client's, and has a deadline.
    state_ = State::awaiting_budget;
    const std::size_t needed = announced ? static_cast<std::size_t>(*announced) : api_.limits.max_start_body_size;
    // Shared by account: one caller's many connections count as one.
    api_.start_body_budget.reserve(
        caller_->account, needed,
        [wake = host.wake(), request = request_](BudgetReservation reservation) {
            wake(FlowEvent(request, std::move(reservation)));
        },
        [wake = host.wake(), request = request_] { wake(FlowEvent(request, FlowEvent::BudgetExpired{})); });
    return AwaitBudget{};
}

bool RequestFlow::fits(std::uint64_t more) const { return more <= api_.limits.max_start_body_size - body_.size(); }

bool RequestFlow::expect_body(std::uint64_t bytes) {
    if (state_ == State::body_too_large) return false;
    if (fits(bytes)) return true;
    state_ = State::body_too_large;
    body_ = std::string();
    reservation_.reset();  // nothing more of it is kept
    return false;
}

bool RequestFlow::append_body(std::string_view bytes) {
    if (!expect_body(bytes.size())) return false;
    body_.append(bytes);
    return true;
}

FlowStep RequestFlow::end_body(FlowHost& host) {
    if (state_ == State::body_too_large) return refuse_body(SingleRefusal{.kind = RefusalKind::body_too_large});
    BodyOutcome outcome = route_request(head_, std::exchange(body_, std::string()), api_.handlers);
    if (auto* reply = std::get_if<Reply>(&outcome)) return finish(std::move(*reply));
    // The body is in: its room goes to the next body at once, however long the
    // start then takes. The start keeps counted only what it holds until its
    // reply, its path and argument, so that starts cannot pile up memory either.
    const StartParams& params = std::get<AcceptedStart>(outcome).params;
    reservation_.keep_only(params.path.size() + params.arg.size());
    start_stop_ = std::stop_source();
    api_.handlers.handle_start(std::move(std::get<AcceptedStart>(outcome).params), caller_, start_stop_.get_token(),
                               reply_later(host));
    return AwaitReply{};
}

FlowStep RequestFlow::body_failed(std::string_view description) {
    return refuse_body(SingleRefusal{.kind = RefusalKind::body_read_error, .detail = std::string(description)});
}

std::optional<FlowStep> RequestFlow::resume(FlowEvent event) {
    if (event.request_ != request_) return std::nullopt;
    if (auto* reservation = std::get_if<BudgetReservation>(&event.what_)) {
        if (state_ != State::awaiting_budget) return std::nullopt;  // refused meanwhile: the bytes go back
        reservation_ = std::move(*reservation);
        state_ = State::receiving_body;
        return ReceiveBody{.invite = announced_.has_value()};
    }
    if (std::holds_alternative<FlowEvent::BudgetExpired>(event.what_)) {
        if (state_ != State::awaiting_budget) return std::nullopt;
        return RefuseBody{finish(Reply{503, kTextContentType, std::string(kBudgetWaitExpiredText)})};
    }
    if (state_ != State::awaiting_reply) return std::nullopt;
    return finish(text_reply(std::move(std::get<FlowEvent::WorkDone>(event.what_).text)));
}

// A body that is refused goes through the table like one that decodes, so that
// its refusal is weighed against those of the other endpoints.
FlowStep RequestFlow::refuse_body(SingleRefusal refusal) {
    return RefuseBody{finish(std::get<Reply>(route_request(head_, std::move(refusal), api_.handlers)))};
}

ReplyDone RequestFlow::reply_later(FlowHost& host) {
    state_ = State::awaiting_reply;
    return [wake = host.wake(), request = request_](std::string text) {
        wake(FlowEvent(request, FlowEvent::WorkDone{std::move(text)}));
    };
}

Reply RequestFlow::finish(Reply reply) {
    state_ = State::idle;
    reservation_.reset();  // the body, or the start it became, is done
    body_ = std::string();
    start_stop_ = std::stop_source(std::nostopstate);
    return reply;
}

}  // namespace quorvex::control_api
