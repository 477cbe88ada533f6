#pragma once

// One HTTP/2 request stream: its head and its request flow, where it is on its
// way (an explicit state whose every change is checked against one table), and
// its reply until the bytes are out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "callers/caller.hpp"
#include "callers/log_reply_ledger.hpp"
#include "control_api/control_api.hpp"
#include "control_api/reply.hpp"
#include "control_api/request_flow.hpp"
#include "control_api/request_head.hpp"

namespace quorvex::http {

// Where a stream is on its way. Its request flow holds the protocol-neutral
// part (the budget, the body, the start or stop); these are HTTP/2's own.
//
//   receiving_head -> in_flow -> reply_ready -> answered -> reset
//
// and receiving_head and in_flow may go straight to answered, and every state
// but reset to reset (the table is kMayFollow, in http2_stream.cpp).
enum class StreamState {
    receiving_head,  // header fields come in
    in_flow,         // the request flow has the request: awaiting the budget, the body or its reply
    reply_ready,     // decided, but the client still sends: the reply goes when its request ends
    answered,        // the reply is submitted
    reset,           // reset by the service for taking too long
};

// Whether the client still sends on the stream (END_STREAM not seen yet).
enum class RequestSide { open, ended };

class Http2Stream {
public:
    using Clock = std::chrono::steady_clock;

    // `now`: when the read that brought its HEADERS frame ended.
    Http2Stream(control_api::ControlApi& api, callers::SharedCaller caller, Clock::time_point now)
        : head(control_api::HeadMeasure::header_list, api.limits.max_head_size),
          opened(now),
          last_frame(now),
          flow(api, std::move(caller)) {}
    Http2Stream(const Http2Stream&) = delete;
    Http2Stream& operator=(const Http2Stream&) = delete;

    [[nodiscard]] StreamState state() const { return state_; }
    // Moves the stream on; a move that the table of states does not allow is a
    // fault of the service, thrown as std::logic_error (which ends the
    // connection, never the service).
    void set_state(StreamState next);

    // A reply decided while the client still sends: held until its request
    // ends (reply_ready), then taken back to be answered.
    void hold_reply(control_api::Reply decided);
    control_api::Reply take_held_reply() { return std::exchange(reply_, {}); }
    // Marks the stream answered with `decided`, the reply now submitted; `with_body`
    // false for a reply to HEAD, which announces its length but has no body.
    void answer(control_api::Reply decided, bool with_body, Clock::time_point now);
    // Copies the next bytes of the reply's body into `buffer`: how many, and
    // `last` once they are the end of it, when the body (and its hold) goes.
    std::size_t take_reply_bytes(std::span<std::uint8_t> buffer, bool& last, Clock::time_point now);
    // The reply cannot progress (the client keeps its window shut): the stream
    // is reset and its body goes.
    void give_up_reply();
    // Whether body bytes of the reply wait for the client's window.
    [[nodiscard]] bool reply_pending() const { return reply_pending_; }
    [[nodiscard]] Clock::time_point reply_progress() const { return reply_progress_; }
    [[nodiscard]] const control_api::Reply& reply() const { return reply_; }

    control_api::RequestHead head;  // fed one field at a time while receiving_head
    RequestSide request = RequestSide::open;
    Clock::time_point opened;
    Clock::time_point last_frame;
    control_api::RequestFlow flow;   // views `head`
    std::size_t unconsumed = 0;      // start-body bytes received but not yet taken in (flow control)
    callers::LogReplyHold log_hold;  // a `logs` reply's snapshot, counted until sent

private:
    StreamState state_ = StreamState::receiving_head;
    control_api::Reply reply_;
    std::size_t reply_offset_ = 0;
    bool reply_pending_ = false;
    Clock::time_point reply_progress_;  // when the reply last moved on
};

}  // namespace quorvex::http
