// The audit trail's bound on refusals and its timer; see audit_trail.hpp.

#include "callers/audit_trail.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace quorvex::callers {

namespace {

void write(const AuditTrail::Sink& sink, const AuditEvent& event) noexcept {
    try {
        const ShapedEvent shaped(event);
        sink(shaped.entry());
    } catch (const std::exception&) {
        // Out of memory for the entry: it is lost, as the header says.
    }
}

void write_summaries(const AuditTrail::Sink& sink, const std::vector<RefusalCoalescer::Summary>& summaries) noexcept {
    for (const RefusalCoalescer::Summary& summary : summaries) {
        try {
            write(sink, AuditEvent{.kind = AuditKind::refusals_coalesced,
                                   .account = summary.account,
                                   .refusals = summary.refusals,
                                   .other_accounts = summary.other_accounts});
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

// Shared with the timer's handler, which may run after the trail is gone.
struct AuditTrail::State {
    State(boost::asio::io_context& runtime, AuditLimits limits, Sink sink)
        : sink(std::move(sink)), timer(runtime), coalescer(limits) {}

    const Sink sink;
    std::mutex mutex;  // guards what follows; never held while writing
    boost::asio::steady_timer timer;
    std::optional<RefusalCoalescer::Clock::time_point> timer_due;
    RefusalCoalescer coalescer;

    // With the mutex held: the timer waits for the next summary due, and
    // always for the earliest.
    void arm(const std::shared_ptr<State>& self) {
        const auto next = coalescer.next_summary();
        if (!next || (timer_due && *timer_due <= *next)) return;
        timer_due = next;
        timer.expires_at(*next);
        timer.async_wait([weak = std::weak_ptr<State>(self)](boost::system::error_code error) {
            if (error) return;  // re-armed for an earlier summary, or the trail is gone
            if (auto state = weak.lock()) state->on_timer(state);
        });
    }

    void on_timer(const std::shared_ptr<State>& self) noexcept {
        std::vector<RefusalCoalescer::Summary> summaries;
        try {
            std::lock_guard lock(mutex);
            timer_due.reset();
            summaries = coalescer.expire(RefusalCoalescer::Clock::now());
            arm(self);
        } catch (const std::exception&) {
            // Out of memory: the counts stay, and the next refusal arms the timer again.
        }
        write_summaries(sink, summaries);
    }
};

AuditTrail::AuditTrail(boost::asio::io_context& runtime, AuditLimits limits, Sink sink)
    : state_(std::make_shared<State>(runtime, limits, std::move(sink))) {}

AuditTrail::~AuditTrail() {
    try {
        std::lock_guard lock(state_->mutex);
        state_->timer.cancel();
    } catch (const std::exception&) {
        // The handler finds the trail gone and does nothing.
    }
}

void AuditTrail::record(const AuditEvent& event) noexcept {
    if (event.kind != AuditKind::start_refused && event.kind != AuditKind::caller_refused) {
        return write(state_->sink, event);
    }
    bool own_line = true;
    std::vector<RefusalCoalescer::Summary> summaries;
    try {
        std::lock_guard lock(state_->mutex);
        const auto now = RefusalCoalescer::Clock::now();
        summaries = state_->coalescer.expire(now);
        own_line = state_->coalescer.admit(event.account, now);
        if (!own_line) state_->arm(state_);
    } catch (const std::exception&) {
        // Out of memory for the count: the refusal is written, as if within the bound.
    }
    write_summaries(state_->sink, summaries);
    if (own_line) write(state_->sink, event);
}

}  // namespace quorvex::callers
