#pragma once

// Where the audit trail goes: the system's own record of events. The entry
// arrives already shaped (callers/audit_trail.hpp escapes and bounds every
// text); this seam only hands it to the journal, standard error or the event
// log, each in the form that system keeps fields apart in.

#include <cstdint>
#include <span>
#include <string_view>

namespace quorvex::platform {

// Each is an event id in the Windows message table (win32/event_messages.mc).
enum class AuditEvent : std::uint16_t {
    start_accepted = 1,      // a core was started
    start_refused = 2,       // a start was refused or failed
    stop = 3,                // a core was ended at a caller's request
    caller_refused = 4,      // the caller policy turned a request away
    refusals_coalesced = 5,  // refusals past the bound, counted instead of written
};

// One field of an entry. `name` is a journal field name (upper case, digits and
// '_'); `value` holds no byte below 0x20, so it is one line wherever it goes.
struct AuditField {
    std::string_view name;
    std::string_view value;
};

struct AuditEntry {
    AuditEvent event = AuditEvent::start_accepted;
    // The event's kind as the journal lists it: 32 lowercase hex digits.
    std::string_view message_id = {};
    // syslog's: 4 warning, 5 notice, 6 informational.
    int priority = 5;
    // The whole event as one escaped line, for a reader.
    std::string_view line = {};
    // The same event field by field, in the same order for every event (Windows
    // numbers its insertion strings by position), empty where the event has none.
    std::span<const AuditField> fields = {};
};

// Linux, with standard error connected to the journal (JOURNAL_STREAM names
// it): one structured journal entry, MESSAGE "audit: <line>" and every
// non-empty field; otherwise, or when the journal refuses it, "audit: <line>"
// on standard error in one write. Windows: one entry in the Application event
// log under the service's event source, the line as its first insertion string
// and the fields after it. Safe on any thread; never throws; an entry that
// cannot be written is lost.
void write_audit_entry(const AuditEntry& entry) noexcept;

}  // namespace quorvex::platform
