#pragma once

// The trail of what callers made the service do with its rights: every start
// it ran or refused, every stop, every caller the policy turned away. One line
// each, written as it happens. Not a request log: pings, reads of the log and
// malformed requests leave nothing here.

#include <string_view>

namespace quorvex::platform {

enum class AuditEvent {
    start_accepted,  // a core was started
    start_refused,   // a start was refused or failed
    stop,            // a core was ended at a caller's request
    caller_refused,  // the caller policy turned a request away
};

// Linux: one line on standard error, which the journal keeps under the unit.
// Windows: one entry in the Application event log, under the service's event
// source. Never throws; a line that cannot be written is lost.
void write_audit_line(AuditEvent event, std::string_view line) noexcept;

}  // namespace quorvex::platform
