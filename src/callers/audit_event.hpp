#pragma once

// One event of the audit trail as a set of fields, and its shapes: the single
// line a reader sees and the fields the journal and the event log keep apart.
// Every text here may come from a caller, so every one is escaped (no byte
// below 0x20, no DEL, no invalid UTF-8, no quote or backslash left bare) and
// bounded before it is written anywhere; no field can end a line or pass for
// another. Pure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "callers/caller.hpp"
#include "platform/audit_trail.hpp"

namespace quorvex::callers {

enum class AuditKind {
    start_accepted,      // a core was started
    start_refused,       // a start was refused or failed
    stop,                // a core was ended at a caller's request
    caller_refused,      // the caller policy turned a request away
    refusals_coalesced,  // refusals past the bound of one account, counted instead of written
};

struct AuditEvent {
    AuditKind kind = AuditKind::start_accepted;
    // Who asked, as the kernel told it: "uid 1000", "S-1-5-21-… pid 4242".
    std::string caller = {};
    // The account the caller counts as: refusals are coalesced per account.
    std::string account = {};
    // caller_refused: the method and path of the request turned away.
    std::string request = {};
    // Starts: the file the caller named.
    std::string path = {};
    // start_accepted: the digest of the file started.
    std::string digest = {};
    // start_accepted: the new core; stop: the core it ended.
    std::optional<std::int64_t> core_pid = {};
    // start_accepted: the core the start ended first.
    std::optional<std::int64_t> replaced_pid = {};
    // Refusals: why; stop: what happened, when no pid tells it.
    std::string reason = {};
    // refusals_coalesced: how many refusals were counted instead of written.
    std::uint64_t refusals = 0;
    // refusals_coalesced: counted for accounts beyond those tracked one by one.
    bool other_accounts = false;
};

// An event about `caller`, which may be null (the caller was not identified).
AuditEvent audit_event(AuditKind kind, const Caller* caller);

// The journal's id of each kind (`journalctl MESSAGE_ID=...`), fixed for good:
// readers and alerting rules select events by it.
std::string_view message_id(AuditKind kind);
// syslog's priority: 5 (notice) for what a caller made happen, 4 (warning) for
// what was refused.
int priority(AuditKind kind);

// The escaped form of `bytes`: printable ASCII and valid UTF-8 as they are,
// except `\` as `\\` and `"` as `\"`; every byte below 0x20, DEL, every byte of
// an invalid or overlong UTF-8 sequence, and the characters that move or end
// lines in a viewer (C1 controls, U+2028, U+2029, the bidirectional overrides
// and isolates) as `\xHH` for each byte. One longer than `max_size` keeps what
// fits, cut at an escape's boundary, and ends in the marker " [cut from N
// bytes]" (in a line, the marker follows the closing quote, where no text of
// the field can put it). Reads no more of `bytes` than it keeps.
std::string escape(std::string_view bytes, std::size_t max_size);

// The fields of an entry, in the order of the Windows message table's
// insertion strings (%2 onwards, platform/win32/event_messages.mc). Journal
// field names, documented in docs/api.md:
inline constexpr std::array<std::string_view, 9> kFieldNames = {
    "QUORVEX_CALLER",        // the caller's description
    "QUORVEX_ACCOUNT",       // the account it counts as
    "QUORVEX_REQUEST",       // a refused request's method and path
    "QUORVEX_PATH",          // the file a start named
    "QUORVEX_DIGEST",        // the digest of the file started
    "QUORVEX_CORE_PID",      // the core started, or the one a stop ended
    "QUORVEX_REPLACED_PID",  // the core a start ended first
    "QUORVEX_REASON",        // why a start or request was refused
    "QUORVEX_REFUSALS",      // how many refusals a coalesced entry counts
};

// An event shaped for the platform's sink; owns the texts the entry points to.
class ShapedEvent {
public:
    explicit ShapedEvent(const AuditEvent& event);
    ShapedEvent(const ShapedEvent&) = delete;
    ShapedEvent& operator=(const ShapedEvent&) = delete;

    // The single line, without the "audit: " the sink puts before it.
    [[nodiscard]] const std::string& line() const { return line_; }
    [[nodiscard]] std::string_view field(std::size_t index) const { return values_[index]; }
    // Points into this object.
    [[nodiscard]] platform::AuditEntry entry() const;

private:
    AuditKind kind_;
    std::string line_;
    std::array<std::string, kFieldNames.size()> values_;
    std::array<platform::AuditField, kFieldNames.size()> fields_;
};

}  // namespace quorvex::callers
