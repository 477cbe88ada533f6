// The request flow without a socket: a host that queues the wakes, handlers that
// record what reached them, and small limits.

#include "control_api/request_flow.hpp"

#include "callers/limits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "callers/audit_trail.hpp"

namespace quorvex::control_api {
namespace {

// A head as a session feeds it: the request line, then Host and Content-Length
// where given.
RequestHead head_of(std::string_view method, std::string_view target, std::optional<std::uint64_t> announced,
                    std::optional<std::string_view> host) {
    RequestHead head(HeadMeasure::bytes_read, Limits{}.max_head_size);
    head.set_request_line(method, target);
    if (host) head.add_field("Host", *host);
    if (announced) head.add_field("Content-Length", std::to_string(*announced));
    return head;
}

// Keeps what the flow's wakes deliver, to be resumed when the test says. A wake
// may come from the budget's deadline timer.
struct QueueingHost final : FlowHost {
    struct Events {
        std::mutex mutex;
        std::condition_variable arrived;
        std::deque<FlowEvent> queue;
    };
    std::shared_ptr<Events> events = std::make_shared<Events>();
    FlowWake wake() override {
        return [events = events](FlowEvent event) {
            std::lock_guard lock(events->mutex);
            events->queue.push_back(std::move(event));
            events->arrived.notify_all();
        };
    }
    std::size_t pending() const {
        std::lock_guard lock(events->mutex);
        return events->queue.size();
    }
    // Only against a hang: nothing depends on how long the event takes.
    bool wait_for_event() const {
        std::unique_lock lock(events->mutex);
        return events->arrived.wait_for(lock, std::chrono::seconds(60), [&] { return !events->queue.empty(); });
    }
    std::optional<FlowStep> resume_next(RequestFlow& flow) {
        std::unique_lock lock(events->mutex);
        if (events->queue.empty()) return std::nullopt;
        FlowEvent event = std::move(events->queue.front());
        events->queue.pop_front();
        lock.unlock();
        return flow.resume(std::move(event));
    }
};

struct Fixture {
    Fixture() { api.start_body_budget.run_deadlines_on(deadlines.get_executor()); }

    // Runs only when a test runs it: the budget's deadlines.
    boost::asio::io_context deadlines;
    std::vector<std::string> calls;
    std::stop_token start_token;
    ReplyDone start_done;  // held, so that a test decides when the start replies
    ReplyDone stop_done;

    ControlApi api{
        Handlers{
            "digest",
            [this](StartParams params, callers::SharedCaller, std::stop_token token, ReplyDone done) {
                calls.push_back("start " + params.path);
                start_token = std::move(token);
                start_done = std::move(done);
            },
            [this](callers::SharedCaller, ReplyDone done) {
                calls.push_back("stop");
                stop_done = std::move(done);
            },
            [] { return std::make_shared<const std::string>("log"); },
        },
        {},
        {},
        Limits{.max_start_body_size = 16},
        callers::Limits{.start_body_budget = 16, .start_body_newcomer_reserve = 0},
    };
    RequestFlow flow{api, std::make_shared<const callers::Caller>(callers::trusted_caller("test"))};
    QueueingHost host;

    std::optional<RequestHead> head;  // of the latest request, which the flow views

    FlowStep begin(std::string_view method, std::string_view target, std::optional<std::uint64_t> announced = {},
                   std::string_view host_name = "127.0.0.1") {
        head = head_of(method, target, announced, host_name);
        return flow.begin(*head, host);
    }
};

const Reply& reply_of(const FlowStep& step) {
    if (const auto* refused = std::get_if<RefuseBody>(&step)) return refused->reply;
    return std::get<Reply>(step);
}

TEST(RequestFlow, AnswersAtOnceWhatTheHeadDecides) {
    struct Case {
        const char* name;
        std::string_view method, target, host;
        unsigned status;
        std::string_view body;
    };
    const std::vector<Case> cases = {
        {"ping", "GET", "/ping", "127.0.0.1", 200, "digest"},
        {"logs", "GET", "/logs", "localhost", 200, "log"},
        {"no endpoint", "PUT", "/ping", "127.0.0.1", 405, "HTTP method not allowed"},
        {"foreign host", "GET", "/ping", "evil.example", 403, "The request's host is not allowed"},
        {"foreign host before the table", "POST", "/stop", "evil.example", 403, "The request's host is not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const FlowStep step = f.begin(c.method, c.target, {}, c.host);
        ASSERT_TRUE(std::holds_alternative<Reply>(step));
        EXPECT_EQ(std::get<Reply>(step).status, c.status);
        EXPECT_EQ(std::get<Reply>(step).body_text(), c.body);
        EXPECT_TRUE(f.calls.empty());
        EXPECT_TRUE(f.host.pending() == 0) << "nothing asynchronous";
    }
}

TEST(RequestFlow, StopRepliesLaterAndIsNotCancelled) {
    Fixture f;
    EXPECT_TRUE(std::holds_alternative<AwaitReply>(f.begin("POST", "/stop")));
    EXPECT_EQ(f.calls, std::vector<std::string>{"stop"});
    f.flow.cancel();  // the client leaves; the stop goes on and its reply still comes
    f.stop_done("");
    const auto step = f.host.resume_next(f.flow);
    ASSERT_TRUE(step && std::holds_alternative<Reply>(*step));
    EXPECT_EQ(std::get<Reply>(*step).status, 200U);
}

TEST(RequestFlow, StartBodyWaitsForTheBudgetThenRepliesLater) {
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced length" : "unknown length");
        Fixture f;
        const std::string body = R"(["/x", ""])";
        const FlowStep first =
            f.begin("POST", "/start", announced ? std::optional<std::uint64_t>(body.size()) : std::nullopt);
        EXPECT_TRUE(std::holds_alternative<AwaitBudget>(first));
        EXPECT_TRUE(f.flow.awaits_budget());
        const auto admitted = f.host.resume_next(f.flow);
        ASSERT_TRUE(admitted && std::holds_alternative<ReceiveBody>(*admitted));
        // Only a body whose length is known to fit may be invited (100 Continue).
        EXPECT_EQ(std::get<ReceiveBody>(*admitted).invite, announced);
        EXPECT_TRUE(f.flow.append_body(body.substr(0, 3)));
        EXPECT_TRUE(f.flow.append_body(body.substr(3)));
        EXPECT_TRUE(std::holds_alternative<AwaitReply>(f.flow.end_body(f.host)));
        EXPECT_EQ(f.calls, std::vector<std::string>{"start /x"});
        f.start_done("started");
        const auto replied = f.host.resume_next(f.flow);
        ASSERT_TRUE(replied && std::holds_alternative<Reply>(*replied));
        EXPECT_EQ(std::get<Reply>(*replied).body_text(), "started");
    }
}

TEST(RequestFlow, CancelStopsAPendingStart) {
    Fixture f;
    f.begin("POST", "/start", 10);
    f.host.resume_next(f.flow);
    f.flow.append_body(R"(["/x", ""])");
    f.flow.end_body(f.host);
    ASSERT_TRUE(f.start_token.stop_possible());
    EXPECT_FALSE(f.start_token.stop_requested());
    f.flow.cancel();
    EXPECT_TRUE(f.start_token.stop_requested());
}

TEST(RequestFlow, RefusesABodyOverItsLimitHoweverItIsFound) {
    const std::string too_large = "123456789 1234567";  // 17 bytes, the limit is 16
    struct Case {
        const char* name;
        std::optional<std::uint64_t> announced;
        bool by_chunk_header;
    };
    for (const Case& c : {Case{"announced", too_large.size(), false}, Case{"while receiving", {}, false},
                          Case{"by a chunk header", {}, true}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        FlowStep step = f.begin("POST", "/start/x", c.announced);
        if (!c.announced) {
            f.host.resume_next(f.flow);
            EXPECT_TRUE(f.flow.append_body("1234"));
            EXPECT_FALSE(c.by_chunk_header ? f.flow.expect_body(13) : f.flow.append_body(too_large.substr(4)));
            step = f.flow.end_body(f.host);
        }
        ASSERT_TRUE(std::holds_alternative<RefuseBody>(step));
        EXPECT_EQ(reply_of(step).status, 413U) << "outranks the 405 of the other endpoints";
        EXPECT_EQ(reply_of(step).body_text(), "The request's body is too large");
        EXPECT_TRUE(f.calls.empty());
    }
}

TEST(RequestFlow, ABodyAtItsLimitIsDecoded) {
    Fixture f;
    f.begin("POST", "/start", 16);
    f.host.resume_next(f.flow);
    EXPECT_TRUE(f.flow.append_body(R"(["/x",  ""]    )"));
    EXPECT_TRUE(std::holds_alternative<AwaitReply>(f.flow.end_body(f.host)));
}

TEST(RequestFlow, ABrokenBodyIsRefused) {
    Fixture f;
    f.begin("POST", "/start");
    f.host.resume_next(f.flow);
    const FlowStep step = f.flow.body_failed("connection reset");
    ASSERT_TRUE(std::holds_alternative<RefuseBody>(step));
    EXPECT_EQ(reply_of(step).status, 400U);
    EXPECT_EQ(reply_of(step).body_text(), "Request body read error: connection reset");
}

// Another request, by default of the fixture's caller.
struct Other {
    explicit Other(ControlApi& api, std::string account = "test")
        : flow(api, std::make_shared<const callers::Caller>(callers::trusted_caller(std::move(account)))) {}
    RequestFlow flow;
    QueueingHost host;
    std::optional<RequestHead> head;
    FlowStep begin(std::optional<std::uint64_t> announced) {
        head = head_of("POST", "/start", announced, std::nullopt);
        return flow.begin(*head, host);
    }
};

TEST(RequestFlow, TheBodysRoomIsGivenBackOnceItIsInAndTheStartKeepsOnlyItsParameters) {
    Fixture f;  // a budget of one body of 16 bytes
    f.begin("POST", "/start", 16);
    ASSERT_TRUE(f.host.resume_next(f.flow));  // holds all 16
    Other refused(f.api);
    refused.begin(10);
    EXPECT_EQ(refused.host.pending(), 0U) << "no room";
    // Refused while it waits (HTTP/2 takes bytes in within its window).
    EXPECT_FALSE(refused.flow.append_body(std::string(17, ' ')));
    EXPECT_TRUE(std::holds_alternative<RefuseBody>(refused.flow.end_body(refused.host)));

    // The body is in: all but the 4 bytes of its path and argument go back
    // before the start replies, and the grant that this lets through comes to a
    // flow that no longer waits, and goes back at once.
    f.flow.append_body(R"(["/x", "ab"]  )");
    EXPECT_TRUE(std::holds_alternative<AwaitReply>(f.flow.end_body(f.host)));
    ASSERT_EQ(refused.host.pending(), 1U);
    EXPECT_FALSE(refused.host.resume_next(refused.flow)) << "stale";
    Other next(f.api);
    next.begin(12);
    EXPECT_EQ(next.host.pending(), 1U) << "12 of the 16 bytes are back while the start runs";
    Other last(f.api);
    last.begin(4);
    EXPECT_EQ(last.host.pending(), 0U) << "the start's 4 bytes are still counted";
    f.start_done("");
    ASSERT_TRUE(f.host.resume_next(f.flow));
    EXPECT_EQ(last.host.pending(), 1U) << "and come back with its reply";
}

TEST(RequestFlow, AStartThatWaitsForTheBudgetPastItsDeadlineGets503) {
    Fixture f;
    ControlApi api{
        f.api.handlers,
        {},
        {},
        Limits{.max_start_body_size = 16},
        callers::Limits{.start_body_budget = 16, .start_budget_wait_timeout = std::chrono::milliseconds(10)}};
    api.start_body_budget.run_deadlines_on(f.deadlines.get_executor());
    Other first(api);
    first.begin(16);
    ASSERT_TRUE(first.host.resume_next(first.flow));  // holds all of it
    Other waiting(api);
    EXPECT_TRUE(std::holds_alternative<AwaitBudget>(waiting.begin(std::nullopt)));
    ASSERT_EQ(f.deadlines.run_one(), 1U);  // the deadline, whenever it comes
    ASSERT_TRUE(waiting.host.wait_for_event());
    const auto step = waiting.host.resume_next(waiting.flow);
    ASSERT_TRUE(step && std::holds_alternative<RefuseBody>(*step)) << "the client is to stop sending";
    EXPECT_EQ(reply_of(*step).status, 503U);
    EXPECT_EQ(reply_of(*step).body_text(),
              "The service is busy receiving other start requests; try the start again later");
    EXPECT_FALSE(waiting.flow.takes_body());
    EXPECT_TRUE(f.calls.empty());
}

// A caller the policy does not admit is recorded once per request that would
// drive the core, with the request and the account it counts as; a ping is not.
TEST(RequestFlow, ARefusedCallerIsRecordedInTheAuditTrail) {
    struct Recorded {
        platform::AuditEvent event;
        std::string account, request, reason;
    };
    boost::asio::io_context runtime;
    const struct {
        const char* name;
        std::string_view method, target;
        std::string request;  // empty: nothing recorded
    } cases[] = {
        {"start", "POST", "/start", "POST /start"},
        {"start with a query", "POST", "/start?x=%1b", "POST /start"},
        {"stop", "POST", "/stop", "POST /stop"},
        {"logs", "GET", "/logs", "GET /logs"},
        {"ping", "GET", "/ping", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Recorded> recorded;
        callers::AuditTrail trail(runtime, {}, [&recorded](const platform::AuditEntry& entry) {
            recorded.push_back({.event = entry.event,
                                .account = std::string(entry.fields[1].value),
                                .request = std::string(entry.fields[2].value),
                                .reason = std::string(entry.fields[7].value)});
        });
        Fixture f;
        f.api.audit_trail = &trail;
        auto refused = std::make_shared<callers::Caller>(callers::trusted_caller("uid 65534 pid 7"));
        refused->account = "uid 65534";
        refused->allowed = false;
        RequestFlow flow{f.api, refused};
        const RequestHead head = head_of(c.method, c.target, {}, "127.0.0.1");
        const FlowStep step = flow.begin(head, f.host);
        if (c.request.empty()) {
            EXPECT_TRUE(recorded.empty());
            continue;
        }
        EXPECT_EQ(reply_of(step).status, 403U);
        ASSERT_EQ(recorded.size(), 1U);
        EXPECT_EQ(recorded[0].event, platform::AuditEvent::caller_refused);
        EXPECT_EQ(recorded[0].account, "uid 65534");
        EXPECT_EQ(recorded[0].request, c.request);
        EXPECT_EQ(recorded[0].reason, "not admitted by the caller policy");
    }
}

}  // namespace
}  // namespace quorvex::control_api
