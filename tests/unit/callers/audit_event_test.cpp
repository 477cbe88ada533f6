// The audit event's shapes: escaping of every byte a caller may choose, the
// bounds of each field, the line of each kind, and the fields and ids the
// journal and the event log receive.

#include "callers/audit_event.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace quorvex::callers {
namespace {

using namespace std::string_literals;

// Checks both sides of the escaping rule: ordinary text and valid UTF-8 pass unchanged, while
// control bytes, quotes, backslashes and malformed sequences are escaped. A broken sequence is
// escaped byte by byte and only as far as it is broken: in E2 82 followed by z, both bytes become
// escapes and the z stays. Some well-formed characters are escaped too, namely C1 controls, the
// line and paragraph separators and bidirectional controls, since they can still bend how a line
// is shown.
TEST(AuditEscape, EveryByteThatCouldEndOrBendALineIsEscaped) {
    const struct {
        const char* name;
        // A std::string, not a C string, so that the NUL case keeps all three of its bytes.
        std::string bytes;
        std::string escaped;
    } cases[] = {
        {"plain", "/usr/lib/quorvex/core", "/usr/lib/quorvex/core"},
        {"empty", "", ""},
        {"NUL", "a\0b"s, "a\\x00b"},
        {"ESC", "\x1b[31mred", "\\x1b[31mred"},
        {"newline, carriage return, tab", "a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"valid UTF-8 of two, three and four bytes", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"the edges of valid UTF-8", "\xC2\xA0\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\xA0\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
        {"a stray continuation byte", "a\x80z", "a\\x80z"},
        {"a sequence cut short at the end", "a\xC3", "a\\xc3"},
        {"a sequence cut short by ASCII", "\xE2\x82z", "\\xe2\\x82z"},
        {"a four-byte sequence cut short", "\xF0\x9F\x98z", "\\xf0\\x9f\\x98z"},
        {"an overlong slash in two bytes", "\xC0\xAF", "\\xc0\\xaf"},
        {"an overlong in two bytes from C1", "\xC1\xBF", "\\xc1\\xbf"},
        {"an overlong in three bytes", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
        {"an overlong in four bytes", "\xF0\x80\x80\xAF", "\\xf0\\x80\\x80\\xaf"},
        {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"bytes no sequence starts with", "\xF5\xFE\xFF", "\\xf5\\xfe\\xff"},
        {"a C1 control (CSI)",
         "\xC2\x9B"
         "31m",
         "\\xc2\\x9b31m"},
        {"the line separator", "a\xE2\x80\xA8z", "a\\xe2\\x80\\xa8z"},
        {"the paragraph separator", "\xE2\x80\xA9", "\\xe2\\x80\\xa9"},
        {"a right-to-left override", "\xE2\x80\xAE", "\\xe2\\x80\\xae"},
        {"a bidirectional isolate", "\xE2\x81\xA6", "\\xe2\\x81\\xa6"},
        {"a neighbour of the separators, kept", "\xE2\x80\xA7", "\xE2\x80\xA7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bound is far above the longest escaped case, so no cut marker can mix into these
        // results.
        EXPECT_EQ(escape(c.bytes, 1024), c.escaped);
    }
}

// In ascending order no lead byte is followed by a continuation byte, so nothing from 0x80 up
// forms a valid character and each such byte has to come out escaped. The result must therefore be
// printable ASCII throughout.
TEST(AuditEscape, NoByteOfAnyValueSurvivesAsAControl) {
    std::string every;
    for (int byte = 0; byte < 256; ++byte) every.push_back(static_cast<char>(byte));
    // An escape takes at most four characters, so 256 bytes need at most 1024 and the text is not
    // cut before the last byte.
    const std::string escaped = escape(every, 4096);
    for (const char c : escaped) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << int{byte};
    }
}

// The bound applies to the escaped text, and the marker comes on top of it, giving the size of the
// raw input. Eight letters and the byte 0x01 would take 8 + 4 = 12 characters against a bound of
// 10, so the whole escape is dropped and the marker says 9 bytes. A multi-byte character and an
// escaped backslash are likewise kept whole or left out.
TEST(AuditEscape, ALongTextIsCutAtAnEscapesBoundaryWithAMarker) {
    const struct {
        const char* name;
        std::string bytes;
        std::size_t max_size;
        std::string escaped;
    } cases[] = {
        {"exactly fits", std::string(10, 'a'), 10, std::string(10, 'a')},
        {"one byte over", std::string(11, 'a'), 10, std::string(10, 'a') + " [cut from 11 bytes]"},
        {"an escape would cross the bound", "aaaaaaaa\x01", 10, "aaaaaaaa [cut from 9 bytes]"},
        {"a character would cross the bound", "aaaaaaaaa\xE2\x82\xAC", 10, "aaaaaaaaa [cut from 12 bytes]"},
        {"a backslash would cross the bound", "aaaaaaaaa\\", 10, "aaaaaaaaa [cut from 10 bytes]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape(c.bytes, c.max_size), c.escaped);
    }
}

// The caller is a local that is gone once this returns, and the tests read the event afterwards,
// so the event must not refer back to it.
AuditEvent event_of(AuditKind kind) {
    callers::Caller caller{.account = "uid 1000", .description = "uid 1000 pid 42", .credentials = nullptr};
    return audit_event(kind, &caller);
}

TEST(AuditEvent, EachKindHasItsLine) {
    AuditEvent accepted = event_of(AuditKind::start_accepted);
    accepted.path = "/opt/core";
    accepted.digest = "ab12";
    accepted.core_pid = 7;
    // Only this event sets a replaced pid; the forged-path test below leaves it unset and expects
    // a line that ends at the core pid.
    accepted.replaced_pid = 6;
    AuditEvent refused = event_of(AuditKind::start_refused);
    refused.path = "/opt/other";
    refused.reason = "The SHA256 hash differs";
    AuditEvent stop = event_of(AuditKind::stop);
    stop.core_pid = 7;
    AuditEvent stop_none = event_of(AuditKind::stop);
    stop_none.reason = "no core ran";
    AuditEvent caller_refused = event_of(AuditKind::caller_refused);
    caller_refused.request = "POST /start";
    caller_refused.reason = "not admitted by the caller policy";
    // The coalesced events are built directly, not through event_of, because they stand for many
    // requests and name no single caller.
    AuditEvent coalesced{.kind = AuditKind::refusals_coalesced, .account = "uid 1000", .refusals = 12};
    AuditEvent coalesced_others{.kind = AuditKind::refusals_coalesced, .refusals = 3, .other_accounts = true};
    const struct {
        const char* name;
        // The rows only refer to the events, which must stay alive as locals above the table.
        const AuditEvent& event;
        std::string line;
    } cases[] = {
        {"start accepted", accepted,
         R"(start accepted: caller "uid 1000 pid 42", account "uid 1000", path "/opt/core", digest "ab12", )"
         R"(core pid 7, replaced core pid 6)"},
        {"start refused", refused,
         R"(start refused: caller "uid 1000 pid 42", account "uid 1000", path "/opt/other", )"
         R"(reason "The SHA256 hash differs")"},
        {"stop", stop, R"(stop: caller "uid 1000 pid 42", account "uid 1000", ended core pid 7)"},
        {"stop with no core", stop_none, R"(stop: caller "uid 1000 pid 42", account "uid 1000", reason "no core ran")"},
        {"caller refused", caller_refused,
         R"(caller refused: caller "uid 1000 pid 42", account "uid 1000", request "POST /start", )"
         R"(reason "not admitted by the caller policy")"},
        {"refusals coalesced", coalesced, R"(12 more refused requests from account "uid 1000")"},
        {"refusals of other accounts coalesced", coalesced_others, "3 more refused requests from other accounts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShapedEvent(c.event).line(), c.line);
    }
}

// A null caller is valid input and gives fixed texts, so the line still has a caller and an
// account to name.
TEST(AuditEvent, AnUnidentifiedCallerIsNamedSo) {
    const AuditEvent event = audit_event(AuditKind::stop, nullptr);
    EXPECT_EQ(event.caller, "unidentified caller");
    EXPECT_EQ(event.account, "unknown");
}

// A path that spells the rest of a line stays inside its quotes, and its
// control bytes and NUL never reach the line.
TEST(AuditEvent, APathCannotForgeAnotherField) {
    AuditEvent event = event_of(AuditKind::start_accepted);
    // The s suffix keeps the embedded NUL and the text after it; a plain literal would end at the
    // NUL and leave that part untested.
    event.path = "/tmp/x\", digest \"forged\", core pid 1\n\0audit: start accepted: caller \"uid 0\""s;
    event.digest = "ab12";
    event.core_pid = 7;
    const ShapedEvent shaped(event);
    EXPECT_EQ(shaped.line(),
              R"(start accepted: caller "uid 1000 pid 42", account "uid 1000", )"
              R"(path "/tmp/x\", digest \"forged\", core pid 1\x0a\x00audit: start accepted: caller \"uid 0\"", )"
              R"(digest "ab12", core pid 7)");
    // Field 3 is the path by itself: escaped just as in the line, but without the surrounding
    // quotes.
    EXPECT_EQ(shaped.field(3),
              R"(/tmp/x\", digest \"forged\", core pid 1\x0a\x00audit: start accepted: caller \"uid 0\")");
}

// Every 0x1B byte grows to four characters, so an unbounded path would take 4 MiB in the line.
TEST(AuditEvent, AMegabytePathCostsABoundedLine) {
    AuditEvent event = event_of(AuditKind::start_refused);
    event.path = std::string(1 << 20, '\x1b');
    event.reason = std::string(1 << 20, 'r');
    const ShapedEvent shaped(event);
    EXPECT_LT(shaped.line().size(), 6000U);
    // In the line the marker stands after the closing quote, where quoted text cannot imitate it,
    // because a quote inside the path is escaped.
    EXPECT_NE(shaped.line().find("\" [cut from 1048576 bytes], reason \""), std::string::npos) << shaped.line();
    EXPECT_TRUE(shaped.line().ends_with("\" [cut from 1048576 bytes]"));
    // A whole escape right before the marker shows that the cut did not split one.
    EXPECT_TRUE(shaped.field(3).ends_with("\\x1b [cut from 1048576 bytes]"));
    EXPECT_LT(shaped.field(3).size(), 4200U);
}

TEST(AuditEvent, TheEntryCarriesTheFieldsInTheirOrderAndTheKindsIds) {
    // The set holds views and is read after the loop, so the message ids need storage that
    // outlasts each entry.
    std::set<std::string_view> ids;
    for (const AuditKind kind : {AuditKind::start_accepted, AuditKind::start_refused, AuditKind::stop,
                                 AuditKind::caller_refused, AuditKind::refusals_coalesced}) {
        AuditEvent event = event_of(kind);
        event.path = "/opt/core";
        event.core_pid = 7;
        const ShapedEvent shaped(event);
        const platform::AuditEntry entry = shaped.entry();
        SCOPED_TRACE(static_cast<int>(entry.event));
        EXPECT_EQ(entry.line, shaped.line());
        // The journal's message ids are 128-bit values written as 32 hexadecimal digits.
        EXPECT_EQ(entry.message_id.size(), 32U);
        EXPECT_EQ(entry.message_id.find_first_not_of("0123456789abcdef"), std::string_view::npos);
        ids.insert(entry.message_id);
        // Accepted starts and stops expect 5, the three refusal kinds 4, which is the more severe
        // in syslog's order.
        EXPECT_EQ(entry.priority, kind == AuditKind::start_accepted || kind == AuditKind::stop ? 5 : 4);
        // Stops the test here on a mismatch, since the indexes below would otherwise read past the
        // end.
        ASSERT_EQ(entry.fields.size(), kFieldNames.size());
        for (std::size_t i = 0; i < kFieldNames.size(); ++i) EXPECT_EQ(entry.fields[i].name, kFieldNames[i]);
        EXPECT_EQ(entry.fields[0].value, "uid 1000 pid 42");
        EXPECT_EQ(entry.fields[1].value, "uid 1000");
        EXPECT_EQ(entry.fields[3].value, "/opt/core");
        EXPECT_EQ(entry.fields[5].value, "7");
        // A field without a value stays in the list as an empty string, so the positions are the
        // same for every kind.
        EXPECT_EQ(entry.fields[6].value, "");
    }
    // Equal ids would collapse in the set, so five entries prove that the five kinds have distinct
    // ids.
    EXPECT_EQ(ids.size(), 5U);
}

}  // namespace
}  // namespace quorvex::callers
