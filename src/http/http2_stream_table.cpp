// The open streams of a connection: looked up by identifier, swept for
// deadlines by the connection's timer.

#include "http/http2_stream_table.hpp"

#include <utility>

namespace quorvex::http {

Http2Stream& Http2StreamTable::open(std::int32_t id, control_api::ControlApi& api, const callers::SharedCaller& caller,
                                    Clock::time_point now) {
    // Built in place because Http2Stream can be neither copied nor moved. Map nodes stay put, so
    // the reference holds until close(id), whatever other streams come and go.
    return streams_.try_emplace(id, api, caller, now).first->second;
}

Http2Stream* Http2StreamTable::find(std::int32_t id) {
    const auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

void Http2StreamTable::close(std::int32_t id) noexcept {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.flow.cancel();
    streams_.erase(it);
}

void Http2StreamTable::let_go() noexcept {
    // The streams stay in the map, so find still returns them afterwards.
    for (auto& [id, s] : streams_) {
        s.flow.cancel();
        s.log_hold.reset();
    }
}

bool Http2StreamTable::give_up_stalled_replies(Clock::time_point now, const ResetStream& reset) {
    bool any = false;
    for (auto& [id, s] : streams_) {
        if (s.state() == StreamState::answered && s.reply_pending() &&
            now - s.reply_progress() >= limits_.http2_stalled_write_timeout) {
            s.give_up_reply();
            // Runs inside the loop over streams_, so the callback must not call close(id): erasing
            // the current element would invalidate the iterator.
            reset(id);
            any = true;
        }
    }
    return any;
}

bool Http2StreamTable::reset_overdue_requests(Clock::time_point now, const ResetStream& reset) {
    bool any = false;
    for (auto& [id, s] : streams_) {
        // Skipping streams already reset matters on later sweeps, since set_state throws on a move
        // from reset to reset.
        if (s.request == RequestSide::ended || s.state() == StreamState::reset || s.flow.awaits_budget()) continue;
        // Frames that keep last_frame fresh do not help against the second limit, which counts
        // from opened.
        if (now - s.last_frame >= limits_.http2_stalled_request_timeout ||
            now - s.opened >= limits_.http2_request_timeout) {
            s.set_state(StreamState::reset);
            reset(id);
            any = true;
        }
    }
    return any;
}

void Http2StreamTable::share_unsent_body(std::shared_ptr<const std::string>& body) const {
    for (const auto& [id, other] : streams_) {
        const auto& unsent = other.reply().shared_body;
        // Compares pointers, not content. A body still set is unsent, because take_reply_bytes
        // drops it with the last byte.
        if (unsent && unsent != body) {
            body = unsent;
            return;
        }
    }
}

}  // namespace quorvex::http
