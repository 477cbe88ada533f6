#pragma once

// The road of one request, the same for HTTP/1 and HTTP/2: host and origin
// checks, the endpoint table on the head, the start body within its limit (and
// the start-body budget), the table again with the body, and the start or stop
// that replies later. A session only translates its framing: it feeds the head
// and the body and does what each step returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "control_api/body_budget.hpp"
#include "control_api/control_api.hpp"
#include "control_api/endpoints.hpp"
#include "control_api/reply.hpp"
#include "control_api/request_head.hpp"

namespace quorvex::control_api {

// Something a flow waited for (room in the budget, or the end of that wait, the
// text of a start or a stop), as it travels back to the session. Opaque: the
// session only carries it.
class FlowEvent {
private:
    friend class RequestFlow;
    struct WorkDone {
        std::string text;
    };
    struct BudgetExpired {};
    FlowEvent(std::uint64_t request, std::variant<BudgetReservation, WorkDone, BudgetExpired> what)
        : request_(request), what_(std::move(what)) {}

    std::uint64_t request_;  // which request of the flow waited
    std::variant<BudgetReservation, WorkDone, BudgetExpired> what_;
};

// Takes a FlowEvent on any thread and hands it to the thread of the session,
// which then calls RequestFlow::resume with it; never calls back in place.
using FlowWake = std::function<void(FlowEvent)>;

// The session's side of a flow's asynchronous steps.
class FlowHost {
public:
    // A wake for one asynchronous step, made only when a step needs one, so that
    // a request that is answered at once costs no callback.
    virtual FlowWake wake() = 0;

protected:
    ~FlowHost() = default;
};

// What the session does next.
struct AwaitBudget {};  // nothing: the body may not be read yet (HTTP/2: may arrive within the window)
struct ReceiveBody {
    // The body is known to fit (its announced length has been accepted), so the
    // client may be invited to send it; one of unknown length may yet be refused.
    bool invite;
};
struct AwaitReply {};  // a start or a stop runs; its reply comes through a wake
// The start body is refused (too large, broken off, or no room for it in time):
// the reply goes at once, and the client is to stop sending rather than have the
// rest of it read.
struct RefuseBody {
    Reply reply;
};
using FlowStep = std::variant<AwaitBudget, ReceiveBody, AwaitReply, Reply, RefuseBody>;

class RequestFlow {
public:
    // `caller` is the connection's, looked up before its first request.
    RequestFlow(ControlApi& api, callers::SharedCaller caller) : api_(api), caller_(std::move(caller)) {}
    RequestFlow(const RequestFlow&) = delete;
    RequestFlow& operator=(const RequestFlow&) = delete;

    // A request head, complete and within its bound. `head` must stay as it is
    // until the reply: the flow keeps views into it.
    FlowStep begin(const RequestHead& head, FlowHost& host);

    // After ReceiveBody (HTTP/2: from AwaitBudget on, within the stream window).
    // False when the body would pass its limit; the session stops receiving and
    // calls end_body, which refuses it. An HTTP/1 chunk header announces its
    // size before the bytes come (expect_body).
    bool expect_body(std::uint64_t bytes);
    bool append_body(std::string_view bytes);
    // The body has ended (or passed its limit, as above).
    FlowStep end_body(FlowHost& host);
    // The body could not be received; `description` tells the client why.
    FlowStep body_failed(std::string_view description);

    // An event that a wake of this flow brought back. Nothing when the flow has
    // moved on since (its request was answered or ended otherwise).
    std::optional<FlowStep> resume(FlowEvent event);

    // The client has gone: a start still running is asked to stop. A stop runs to
    // its end regardless.
    void cancel() noexcept { start_stop_.request_stop(); }

    [[nodiscard]] bool awaits_budget() const { return state_ == State::awaiting_budget; }
    // Whether body bytes belong to the flow (else the session drops them).
    [[nodiscard]] bool takes_body() const {
        return state_ == State::awaiting_budget || state_ == State::receiving_body;
    }
    // After ReceiveBody, until the body has ended: bytes are read into the flow
    // (which may have found them too many already, see expect_body).
    [[nodiscard]] bool receives_body() const {
        return state_ == State::receiving_body || state_ == State::body_too_large;
    }
    // After AwaitReply: a start or a stop runs, and its reply comes through a wake.
    [[nodiscard]] bool awaits_reply() const { return state_ == State::awaiting_reply; }

private:
    enum class State {
        idle,             // no request, or its reply has been given
        awaiting_budget,  // a start body waits for room in the start-body budget
        receiving_body,   // a start body is received
        body_too_large,   // a start body passed its limit: the reply is the refusal
        awaiting_reply,   // a start or a stop runs
    };

    FlowStep refuse_body(SingleRefusal refusal);
    ReplyDone reply_later(FlowHost& host);
    Reply finish(Reply reply);
    [[nodiscard]] bool fits(std::uint64_t more) const;

    ControlApi& api_;
    const callers::SharedCaller caller_;
    State state_ = State::idle;
    std::uint64_t request_ = 0;  // counts the requests of the flow, to tell a late event from a current one
    RouteHead head_;             // views into the RequestHead that began the request
    std::optional<std::uint64_t> announced_;
    std::string body_;
    // Of the start body until it has been received, then of the start's path
    // and argument until the reply.
    BudgetReservation reservation_;
    std::stop_source start_stop_{std::nostopstate};
};

}  // namespace quorvex::control_api
