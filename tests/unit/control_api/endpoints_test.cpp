/*
 * Checks how a request's method, target, content type and body are turned into a reply or into an
 * accepted action. The head alone settles ping, logs, stop and the refusals, while a start first
 * yields NeedsStartBody and is decided by a second route_request call that also takes the body.
 * RecordingHandlers stands behind the routes and notes which handler ran, which shows that routing
 * calls the logs handler itself but leaves start and stop to its caller.
 */
#include "control_api/endpoints.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <vector>

namespace quorvex::control_api {
namespace {

// Handlers that record what reached them, so a test sees which endpoint took a
// request and what it was given.
struct RecordingHandlers {
    std::vector<std::string> calls;
    std::vector<StartParams> starts;

    // The lambdas capture this, so the recorder must outlive the Handlers it returns and must not
    // be moved meanwhile. Start and stop answer through done before they return; logs returns its
    // text directly.
    Handlers handlers() {
        return Handlers{
            "digest",
            [this](StartParams params, callers::SharedCaller, std::stop_token, ReplyDone done) {
                calls.push_back("start");
                starts.push_back(params);
                done("started:" + params.path);
            },
            [this](callers::SharedCaller, ReplyDone done) {
                calls.push_back("stop");
                done(std::string());
            },
            [this] {
                calls.push_back("logs");
                return std::make_shared<const std::string>("a\n\nb\n");
            },
        };
    }
};

TEST(RouteRequest, HeadOutcomes) {
    struct Case {
        std::string_view method;
        std::string_view target;
        std::optional<std::string_view> content_type;
        unsigned status;  // 0: the start body is wanted; 1: the stop endpoint takes it
        std::string_view body;
        std::string_view handler;  // the handler that ran, if any
    };
    // Queries, further path segments, a missing leading slash and an absolute form still reach the
    // endpoint, but "/pingx" does not, because a whole segment has to match. Method and path are
    // case-sensitive. The content type matters once the endpoint is known: "/startx" with
    // text/plain gets 405, not 415. For a start, no content type at all is accepted, while an
    // empty one is refused.
    const std::vector<Case> cases = {
        {"GET", "/ping", {}, 200, "digest", ""},
        {"GET", "ping", {}, 200, "digest", ""},
        {"GET", "/ping/x/y?z", {}, 200, "digest", ""},
        {"GET", "http://127.0.0.1:47890/ping?x", {}, 200, "digest", ""},
        {"GET", "/logs", {}, 200, "a\n\nb\n", "logs"},
        {"POST", "/stop", {}, 1, "", ""},
        {"POST", "/stop/", {}, 1, "", ""},
        {"POST", "/start", {}, 0, "", ""},
        {"POST", "/start?q", std::string_view("application/json"), 0, "", ""},
        {"POST", "/start", std::string_view("text/json"), 415, "The request's content-type is not supported", ""},
        {"POST", "/start", std::string_view(""), 415, "The request's content-type is not supported", ""},
        {"GET", "/Ping", {}, 405, "HTTP method not allowed", ""},
        {"GET", "//ping", {}, 405, "HTTP method not allowed", ""},
        {"GET", "/pingx", {}, 405, "HTTP method not allowed", ""},
        {"HEAD", "/ping", {}, 405, "HTTP method not allowed", ""},
        {"post", "/stop", {}, 405, "HTTP method not allowed", ""},
        {"GET", "/start", {}, 405, "HTTP method not allowed", ""},
        {"POST", "/logs", {}, 405, "HTTP method not allowed", ""},
        {"POST", "/startx", std::string_view("text/plain"), 405, "HTTP method not allowed", ""},
        {"PATCH", "/", {}, 405, "HTTP method not allowed", ""},
    };
    for (const Case& c : cases) {
        // A fresh recorder for each row keeps calls from an earlier row out of the check at the
        // end.
        RecordingHandlers recorder;
        const Handlers handlers = recorder.handlers();  // a ping reply views its digest
        const RouteOutcome outcome = route_request(RouteHead{c.method, c.target, c.content_type}, handlers);
        const std::string label = std::string(c.method) + " " + std::string(c.target);
        if (c.status == 0) {
            EXPECT_TRUE(std::holds_alternative<NeedsStartBody>(outcome)) << label;
        } else if (c.status == 1) {
            EXPECT_TRUE(std::holds_alternative<AcceptedStop>(outcome)) << label;
        } else {
            // ASSERT rather than EXPECT, since std::get would throw on another alternative. A
            // failure here ends the whole test, so later rows do not run.
            ASSERT_TRUE(std::holds_alternative<Reply>(outcome)) << label;
            const Reply& reply = std::get<Reply>(outcome);
            EXPECT_EQ(reply.status, c.status) << label;
            EXPECT_EQ(reply.body_text(), c.body) << label;
            EXPECT_EQ(reply.content_type, c.handler == "logs" ? "text/plain" : "text/plain; charset=utf-8") << label;
        }
        // The stop rows expect no call: routing reports AcceptedStop without running the handler.
        // Only the logs row names one.
        EXPECT_EQ(recorder.calls,
                  c.handler.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(c.handler)})
            << label;
    }
}

TEST(RouteRequest, StartWithBody) {
    const RouteHead head{"POST", "/start", std::nullopt};
    struct Case {
        // Holds either the body's text or the reason it could not be received, so a failed read
        // goes through the same routing call as a complete body.
        ReceivedBody body;
        unsigned status;              // 0: accepted, handed to the start handler by the HTTP layer
        std::string_view reply_body;  // or the path the start carries
    };
    // The start is taken as an object or as an array in the order path, arg. Column 21 in the
    // missing-field row is the closing brace, the 21st character, where the object ends without an
    // arg. A failed read gives 400 and an oversized body 413.
    const std::vector<Case> cases = {
        {std::string(R"({"path": "/bin/core", "arg": "x y"})"), 0, "/bin/core"},
        {std::string(R"(["/bin/core", ""])"), 0, "/bin/core"},
        {std::string(R"({"path": "/bin/core"})"), 400,
         "Request body deserialize error: missing field `arg` at line 1 column 21"},
        {SingleRefusal{RefusalKind::body_read_error, "connection reset"}, 400,
         "Request body read error: connection reset"},
        {SingleRefusal{RefusalKind::body_too_large, {}}, 413, "The request's body is too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply_body);
        RecordingHandlers recorder;
        // The Handlers temporary is gone after this statement, so nothing checked below may be a
        // view into it, unlike the ping reply in the test above.
        const BodyOutcome outcome = route_request(head, c.body, recorder.handlers());
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<AcceptedStart>(outcome));
            EXPECT_EQ(std::get<AcceptedStart>(outcome).params.path, c.reply_body);
        } else {
            ASSERT_TRUE(std::holds_alternative<Reply>(outcome));
            EXPECT_EQ(std::get<Reply>(outcome).status, c.status);
            EXPECT_EQ(std::get<Reply>(outcome).body_text(), c.reply_body);
        }
        EXPECT_TRUE(recorder.calls.empty()) << "routing never runs the start itself";
    }
}

TEST(RouteRequest, StartReceivesBothTextsUnchanged) {
    RecordingHandlers recorder;
    const BodyOutcome outcome =
        route_request(RouteHead{"POST", "/start", std::nullopt},
                      std::string(R"({"arg": " a\"b\\ ", "path": "C:\\x y\\core.exe"})"), recorder.handlers());
    ASSERT_TRUE(std::holds_alternative<AcceptedStart>(outcome));
    EXPECT_EQ(std::get<AcceptedStart>(outcome).params.path, "C:\\x y\\core.exe");
    EXPECT_EQ(std::get<AcceptedStart>(outcome).params.arg, " a\"b\\ ");
}

}  // namespace
}  // namespace quorvex::control_api
