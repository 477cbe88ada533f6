#pragma once

// What one audit entry becomes in the Application event log: the entry's type,
// its event id in the service's message table, and its insertion strings.
// Pure, so that the shaping is tested where the event log cannot be read back.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/audit_trail.hpp"

namespace quorvex::platform::win32 {

// The event source: the service's own name, under which the installer
// registers the executable as the message file.
inline constexpr const wchar_t* kEventSource = L"QuorvexHelperService";

// The event log keeps at most this many characters of one insertion string.
inline constexpr std::size_t kMaxInsertionChars = 31839;

struct EventLogEntry {
    WORD type = EVENTLOG_INFORMATION_TYPE;
    DWORD event_id = 0;
    // The line (%1), then each field's value (%2, %3, ...) in UTF-16: bytes
    // that are not UTF-8 and NULs become U+FFFD (the log keeps what it can,
    // never nothing), and a string longer than the log keeps ends in "…"
    // within kMaxInsertionChars.
    std::vector<std::wstring> strings = {};
};

// A warning for a priority of warning or above, information otherwise.
EventLogEntry event_log_entry(const AuditEntry& entry);

// One insertion string as event_log_entry makes it.
std::wstring insertion_string(std::string_view text);

}  // namespace quorvex::platform::win32
