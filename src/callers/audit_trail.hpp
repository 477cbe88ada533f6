#pragma once

// The trail of what callers made the service do with its rights: every start
// it ran or refused, every stop, every caller the policy turned away. One
// entry each, written as it happens, except refusals past an account's bound,
// which are counted and told in one entry as its interval ends (see
// refusal_coalescer.hpp). Not a request log: pings, reads of the log and
// malformed requests leave nothing here. Built by the service host and shared
// by the parts that act for callers.

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "callers/audit_event.hpp"
#include "callers/refusal_coalescer.hpp"
#include "platform/audit_trail.hpp"

namespace quorvex::callers {

class AuditTrail {
public:
    // Where entries go: the platform's trail, or a test's record.
    using Sink = std::function<void(const platform::AuditEntry&)>;

    // The summaries of intervals that end with no further refusal are written
    // by a timer on `runtime`, which must outlive this object or no longer run
    // its handlers once it is gone.
    explicit AuditTrail(boost::asio::io_context& runtime, AuditLimits limits = {},
                        Sink sink = platform::write_audit_entry);
    AuditTrail(const AuditTrail&) = delete;
    AuditTrail& operator=(const AuditTrail&) = delete;
    ~AuditTrail();

    // Writes `event` (start_refused and caller_refused within their account's
    // bound). Safe on any thread; never throws: an entry that cannot be
    // written is lost.
    void record(const AuditEvent& event) noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quorvex::callers
