#pragma once

// The endpoint table: GET ping, POST start, POST stop, GET logs, tried in that
// order, method first, then the first path segment. Matching runs in two steps
// because only `start` reads a body: the head alone decides every request but a
// `start` whose body still has to be received. The table only decides: a start
// or a stop that it accepts is run by the request flow (request_flow.hpp).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "callers/caller.hpp"
#include "control_api/refusal.hpp"
#include "control_api/reply.hpp"
#include "control_api/start_params.hpp"

namespace quorvex::control_api {

// Takes the reply text of a start or a stop, once, on any thread. The core
// control's callbacks have the same name and shape; the service host passes one
// for the other.
using ReplyDone = std::function<void(std::string)>;

// The handlers behind the table. The service host wires the real core control
// in; tests pass their own.
struct Handlers {
    std::string allowed_digest;
    // A start hashes a file of any size and may wait for a core to end: it runs
    // away from the connection's thread and calls `done` with the reply text.
    // A stop requested on the token (the client has gone) ends the hashing. The
    // caller is the one the policy admitted; the file is looked at as it may.
    std::function<void(StartParams, callers::SharedCaller, std::stop_token, ReplyDone done)> handle_start;
    // A stop kills the core and waits for its end: it too calls `done` later. It
    // runs to its end even when the client leaves.
    std::function<void(callers::SharedCaller, ReplyDone done)> stop_core;
    std::function<std::shared_ptr<const std::string>()> render_logs;
};

// What the table needs to know of a request: views into its RequestHead
// (request_head.hpp).
struct RouteHead {
    std::string_view method;
    std::string_view target;                       // the request target, query included
    std::optional<std::string_view> content_type;  // the first Content-Type header
};

// The `start` endpoint has taken the request up to its body, which must now be
// received (at most Limits::max_start_body_size bytes).
struct NeedsStartBody {};

// The `stop` endpoint has taken the request: Handlers::stop_core gives the reply.
struct AcceptedStop {};

using RouteOutcome = std::variant<Reply, NeedsStartBody, AcceptedStop>;

// A received `start` body, or the refusal that receiving it ended with
// (body_read_error or body_too_large).
using ReceivedBody = std::variant<std::string, SingleRefusal>;

// The start endpoint has decoded its body: Handlers::handle_start gives the reply.
struct AcceptedStart {
    StartParams params;
};

using BodyOutcome = std::variant<Reply, AcceptedStart>;

// Whether the request names an endpoint that drives or reads the core (start,
// stop, logs), which only callers the policy admits may use; ping is open to
// every caller.
bool drives_core(const RouteHead& head);

// Step one: everything that the head decides. A reply may view `handlers`
// (ping's digest), which must outlive it.
RouteOutcome route_request(const RouteHead& head, const Handlers& handlers);

// Step two, after NeedsStartBody: the same matching with the body at hand.
BodyOutcome route_request(const RouteHead& head, ReceivedBody body, const Handlers& handlers);

// The path component of a request target: origin form ("/ping?x") or absolute
// form ("http://host/ping"), without the query.
std::string_view request_path(std::string_view target);

}  // namespace quorvex::control_api
