// An HTTP/2 stream without a connection: the moves its state may make, and its
// reply as the codec reads it out; and the order in which streams may open.

#include "http/http2_stream.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/http2_stream_order.hpp"

namespace quorvex::http {
namespace {

using State = StreamState;

// A stream with no connection behind it. The api member must stay declared before the stream:
// members are built in that order and destroyed in reverse, and the stream is constructed from
// api.
struct StreamFixture {
    control_api::ControlApi api;
    Http2Stream stream{api, std::make_shared<const callers::Caller>(callers::trusted_caller("test")),
                       Http2Stream::Clock::now()};
};

// Each row gets a fresh stream, walks it along the path and then tries one more move. A refused
// move must throw std::logic_error and also leave the state as it was, so a caller that catches
// the error still sees the true state.
TEST(Http2Stream, MovesOnlyAsTheTableOfStatesAllows) {
    struct Case {
        const char* name;
        std::vector<State> path;  // from receiving_head, each move allowed
        State next;
        bool allowed;
    };
    // Taken together, the rows let a reply be held only from in_flow, let an answered stream still
    // be reset, and let nothing follow a reset, not even a second one.
    const std::vector<Case> cases = {
        {"head complete", {}, State::in_flow, true},
        {"head too large: answered at once", {}, State::answered, true},
        {"head stalls", {}, State::reset, true},
        {"no reply before the flow decides", {}, State::reply_ready, false},
        {"flow decides while the client sends", {State::in_flow}, State::reply_ready, true},
        {"flow decides after the request", {State::in_flow}, State::answered, true},
        {"request stalls in the flow", {State::in_flow}, State::reset, true},
        {"no second head", {State::in_flow}, State::receiving_head, false},
        {"held reply goes", {State::in_flow, State::reply_ready}, State::answered, true},
        {"held reply's request stalls", {State::in_flow, State::reply_ready}, State::reset, true},
        {"no way back to the flow", {State::in_flow, State::reply_ready}, State::in_flow, false},
        {"a shut window resets an answer", {State::answered}, State::reset, true},
        {"answered once", {State::answered}, State::answered, false},
        {"no flow after an answer", {State::answered}, State::in_flow, false},
        {"reset once", {State::reset}, State::reset, false},
        {"reset stays reset", {State::reset}, State::answered, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFixture f;
        // A path step that is not allowed throws here, outside any expectation, and so fails the
        // test instead of passing for the refusal under test.
        for (const State step : c.path) f.stream.set_state(step);
        if (c.allowed) {
            f.stream.set_state(c.next);
            EXPECT_EQ(f.stream.state(), c.next);
        } else {
            const State before = f.stream.state();
            EXPECT_THROW(f.stream.set_state(c.next), std::logic_error);
            EXPECT_EQ(f.stream.state(), before);
        }
    }
}

TEST(Http2Stream, TheReplyIsReadOutInPiecesThenLetGo) {
    StreamFixture f;
    f.stream.set_state(State::in_flow);
    // Kept as a shared pointer here so that the use count at the end can show whether the stream
    // still holds the body.
    auto body = std::make_shared<const std::string>("0123456789");
    f.stream.answer(control_api::Reply{.status = 200, .content_type = {}, .body = {}, .shared_body = body}, true,
                    Http2Stream::Clock::now());
    EXPECT_TRUE(f.stream.reply_pending());

    std::array<std::uint8_t, 4> buffer{};
    std::string read;
    bool last = false;
    std::vector<std::size_t> pieces;
    // The call reports the end through last. With a 4-byte buffer the 10-byte body comes out as 4,
    // 4 and 2, and the final short piece itself carries the end, so no empty read follows.
    while (!last) {
        const std::size_t n = f.stream.take_reply_bytes(buffer, last, Http2Stream::Clock::now());
        read.append(reinterpret_cast<const char*>(buffer.data()), n);
        pieces.push_back(n);
    }
    EXPECT_EQ(read, "0123456789");
    EXPECT_EQ(pieces, (std::vector<std::size_t>{4, 4, 2}));
    EXPECT_FALSE(f.stream.reply_pending());
    // One owner left means only this test's pointer remains, although the stream itself is still
    // alive: the body is released when sent, not when the stream is destroyed.
    EXPECT_EQ(body.use_count(), 1) << "the shared body goes once sent";
}

TEST(Http2Stream, AReplyToHeadHasNoBodyToWaitFor) {
    StreamFixture f;
    f.stream.set_state(State::in_flow);
    // The false argument marks a reply whose body is not to be sent. Although the text is not
    // empty, nothing is left pending and the stream is already answered.
    f.stream.answer(control_api::text_reply("digest"), false, Http2Stream::Clock::now());
    EXPECT_FALSE(f.stream.reply_pending());
    EXPECT_EQ(f.stream.state(), State::answered);
}

TEST(Http2Stream, AGivenUpReplyResetsTheStreamAndLetsItsBodyGo) {
    StreamFixture f;
    f.stream.set_state(State::in_flow);
    auto body = std::make_shared<const std::string>(100, 'l');
    f.stream.answer(control_api::Reply{.status = 200, .content_type = {}, .body = {}, .shared_body = body}, true,
                    Http2Stream::Clock::now());
    // Given up before a single byte was read, so the whole body is still held at this point. The
    // stream must both move from answered to reset and drop its share of the body.
    f.stream.give_up_reply();
    EXPECT_EQ(f.stream.state(), State::reset);
    EXPECT_FALSE(f.stream.reply_pending());
    EXPECT_EQ(body.use_count(), 1);
}

// An id above the highest so far opens a stream, and the ids it jumps over become a gap that is
// refused later. After 1 and 5, id 3 is refused; after 1, 9 and 11, id 9 is accepted because it
// was really opened.
TEST(StreamOrder, NewStreamsClimbAndOnlyOpenedOnesComeBack) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> opened;  // accepted in turn
        std::int64_t id;
        bool accepted;
        // Caps how many gaps are kept, the oldest going first. Opening 1, 5 and 9 leaves gaps at 3
        // and 7; with room for one, 7 is still refused but 3 is accepted as if it had been opened.
        // With room for none, any lower id passes.
        std::size_t remembered_gaps = 8;
    };
    const std::vector<Case> cases = {
        {"the first stream", {}, 1, true},
        {"the next one", {1}, 3, true},
        {"trailers on an opened stream", {1, 3}, 1, true},
        {"one skipped", {1, 5}, 3, false},
        {"a skipped range", {1, 9}, 5, false},
        {"below the first, skipped", {7}, 3, false},
        {"above a skipped range", {1, 9, 11}, 9, true},
        {"a gap no longer remembered", {1, 5, 9}, 3, true, 1},
        {"the gap remembered", {1, 5, 9}, 7, false, 1},
        {"no gaps remembered", {1, 5}, 3, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamOrder order(c.remembered_gaps);
        for (const auto id : c.opened) ASSERT_TRUE(order.accept_headers(id));
        EXPECT_EQ(order.accept_headers(c.id), c.accepted);
    }
}

}  // namespace
}  // namespace quorvex::http
