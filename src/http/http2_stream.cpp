// The table of the moves an HTTP/2 stream may make, and its reply as the codec
// reads it out.

#include "http/http2_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quorvex::http {

namespace {

constexpr std::size_t kStates = 5;

// kMayFollow[from][to]: the moves a stream may make. A stream is answered once
// and reset once; a reset stream stays reset.
constexpr std::array<std::array<bool, kStates>, kStates> kMayFollow{{
    //  receiving_head in_flow reply_ready answered reset
    {false, true, false, true, true},     // receiving_head: the head is complete, too large, or stalls
    {false, false, true, true, true},     // in_flow: the flow decides, or the request stalls
    {false, false, false, true, true},    // reply_ready: the request ends, or stalls
    {false, false, false, false, true},   // answered: the client keeps its window shut
    {false, false, false, false, false},  // reset
}};

constexpr std::size_t index_of(StreamState state) { return static_cast<std::size_t>(state); }

}  // namespace

void Http2Stream::set_state(StreamState next) {
    if (!kMayFollow.at(index_of(state_)).at(index_of(next))) {
        throw std::logic_error("an HTTP/2 stream cannot move from state " + std::to_string(index_of(state_)) +
                               " to state " + std::to_string(index_of(next)));
    }
    state_ = next;
}

void Http2Stream::hold_reply(control_api::Reply decided) {
    set_state(StreamState::reply_ready);
    reply_ = std::move(decided);
}

void Http2Stream::answer(control_api::Reply decided, bool with_body, Clock::time_point now) {
    set_state(StreamState::answered);
    reply_ = std::move(decided);
    reply_pending_ = with_body && !reply_.body_text().empty();
    reply_progress_ = now;
    if (!with_body) log_hold.reset();
}

std::size_t Http2Stream::take_reply_bytes(std::span<std::uint8_t> buffer, bool& last, Clock::time_point now) {
    const std::string_view body = reply_.body_text();
    const std::size_t n = std::min(buffer.size(), body.size() - reply_offset_);
    if (n != 0) std::memcpy(buffer.data(), body.data() + reply_offset_, n);
    reply_offset_ += n;
    if (n != 0) reply_progress_ = now;
    last = reply_offset_ == body.size();
    if (last) {
        reply_pending_ = false;
        reply_.shared_body.reset();
        log_hold.reset();
    }
    return n;
}

void Http2Stream::give_up_reply() {
    set_state(StreamState::reset);
    reply_pending_ = false;
    log_hold.reset();
    reply_ = control_api::Reply{};
}

}  // namespace quorvex::http
