// The Windows audit trail: what each audit entry becomes in the Application
// event log (type, event id, insertion strings), and the message table that the
// executables carry for those ids. Wine's event log keeps nothing that could be read back,
// so the entry is checked as it is handed to ReportEventW.

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "platform/audit_trail.hpp"
#include "platform/win32/audit_entry.hpp"
#include "platform/win32/text_encoding.hpp"
#include "service_host/service_host.hpp"

namespace quorvex::platform {
namespace {

AuditEntry entry_of(AuditEvent event, int priority, std::string_view line, std::span<const AuditField> fields = {}) {
    return {.event = event,
            .message_id = "0123456789abcdef0123456789abcdef",
            .priority = priority,
            .line = line,
            .fields = fields};
}

TEST(Win32AuditTrail, EachEventHasItsTypeAndIdAndTheFieldsFollowTheLine) {
    const struct {
        const char* name;
        AuditEvent event;
        int priority;
        WORD type;
        DWORD event_id;
    } cases[] = {
        {"start accepted", AuditEvent::start_accepted, 5, EVENTLOG_INFORMATION_TYPE, 1},
        {"start refused", AuditEvent::start_refused, 4, EVENTLOG_WARNING_TYPE, 2},
        {"stop", AuditEvent::stop, 5, EVENTLOG_INFORMATION_TYPE, 3},
        {"caller refused", AuditEvent::caller_refused, 4, EVENTLOG_WARNING_TYPE, 4},
        {"refusals coalesced", AuditEvent::refusals_coalesced, 4, EVENTLOG_WARNING_TYPE, 5},
    };
    const std::array<AuditField, 3> fields = {{{.name = "QUORVEX_CALLER", .value = "S-1-5-21-1 pid 42"},
                                               {.name = "QUORVEX_ACCOUNT", .value = ""},
                                               {.name = "QUORVEX_PATH", .value = "C:\\core.exe"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = win32::event_log_entry(entry_of(c.event, c.priority, "S-1-5-21-1 pid 42: a line", fields));
        EXPECT_EQ(entry.type, c.type);
        EXPECT_EQ(entry.event_id, c.event_id);
        ASSERT_EQ(entry.strings.size(), 4U);
        EXPECT_EQ(entry.strings[0], L"S-1-5-21-1 pid 42: a line");
        EXPECT_EQ(entry.strings[1], L"S-1-5-21-1 pid 42");
        EXPECT_EQ(entry.strings[2], L"");  // an empty field keeps its place
        EXPECT_EQ(entry.strings[3], L"C:\\core.exe");
    }
}

// The viewer formats an entry with the message of its id from the source's
// message file, the service's executable: each id's message must be the line
// itself. The unit tests link the same table.
TEST(Win32AuditTrail, TheMessageTableShowsTheLineForEveryEvent) {
    for (const AuditEvent event : {AuditEvent::start_accepted, AuditEvent::start_refused, AuditEvent::stop,
                                   AuditEvent::caller_refused, AuditEvent::refusals_coalesced}) {
        const auto entry = win32::event_log_entry(entry_of(event, 4, "start refused: C:\\core.exe, 100% of it"));
        SCOPED_TRACE(entry.event_id);
        ASSERT_EQ(entry.strings.size(), 1U);
        const DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(entry.strings[0].c_str())};
        wchar_t message[256] = {};
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, GetModuleHandleW(nullptr), entry.event_id,
            MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), message, static_cast<DWORD>(std::size(message)),
            reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(arguments)));
        ASSERT_NE(length, 0U) << "error " << GetLastError();
        std::wstring_view text(message, length);
        while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.remove_suffix(1);
        EXPECT_EQ(text, entry.strings[0]);
    }
}

TEST(Win32AuditTrail, TheLineIsKeptWhateverItsBytes) {
    const std::size_t max = win32::kMaxInsertionChars;
    const std::wstring ellipsis(1, L'\x2026');
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16
    const struct {
        const char* name;
        std::string line;
        std::wstring text;
    } cases[] = {
        {"empty", "", L""},
        {"beyond ASCII", "caf\xC3\xA9 \xE2\x82\xAC", L"caf\x00E9 \x20AC"},
        {"bytes that are not UTF-8", "a\377b", L"a\uFFFDb"},
        {"a NUL", std::string("a\0b", 3), L"a\uFFFDb"},
        {"exactly as long as the log keeps", std::string(max, 'x'), std::wstring(max, L'x')},
        {"one longer", std::string(max + 1, 'x'), std::wstring(max - 1, L'x') + ellipsis},
        {"far longer", std::string(max * 5, 'x'), std::wstring(max - 1, L'x') + ellipsis},
        {"a surrogate pair across the cut", std::string(max - 2, 'x') + emoji + "yy",
         std::wstring(max - 2, L'x') + ellipsis},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring text = win32::insertion_string(c.line);
        EXPECT_LE(text.size(), max);
        EXPECT_TRUE(text == c.text) << win32::to_utf8(text.substr(0, 80));
    }
}

TEST(Win32AuditTrail, TheEventSourceIsTheServicesName) {
    EXPECT_EQ(win32::to_utf8(win32::kEventSource), service_host::kServiceName);
}

}  // namespace
}  // namespace quorvex::platform
