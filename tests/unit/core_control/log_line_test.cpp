#include "core_control/log_line.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quorvex::core_control {
namespace {

struct CutCase {
    std::string line;
    std::string cut;
};

TEST(LogLine, CutsOneLineFeedAndTheCarriageReturnBeforeIt) {
    const CutCase cases[] = {
        {"hello\r\n", "hello"},
        {"world\n", "world"},
        {"\n", ""},
        {"\r\n", ""},
        {"", ""},
        {"x", "x"},          // a last line without a terminator
        {"z\r", "z\r"},      // a CR without an LF after it stays
        {"z\r\r\n", "z\r"},  // only the last CR goes
        {"a\rb\n", "a\rb"},  // a CR in the middle stays
        {"a\r\nb\n", "a\r\nb"},
        {"\n\n", "\n"},  // one LF at most
        {"\r", "\r"},
        {"\r\r", "\r\r"},
        {"caf\xc3\xa9\r\n", "caf\xc3\xa9"},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE("line: [" + c.line + "]");
        EXPECT_EQ(cut_line_terminator(c.line), c.cut);
    }
}

TEST(LogLine, KeepsValidUtf8Unchanged) {
    const std::string valid[] = {
        "",
        "plain ASCII\r\n",
        std::string("nul \0 inside", 12),
        "\x7f",
        "\xc2\x80 \xdf\xbf",                                    // two bytes: U+0080, U+07FF
        "\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf",  // three bytes around the surrogates
        "\xe2\x82\xac",                                         // U+20AC
        "\xf0\x90\x80\x80 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",   // four bytes up to U+10FFFF
        "\xef\xbf\xbd",                                         // U+FFFD itself
    };
    for (const std::string& text : valid) {
        SCOPED_TRACE("bytes: [" + text + "]");
        EXPECT_EQ(to_valid_utf8(text), text);
    }
}

// Each "~" in `text` stands for one U+FFFD.
struct RepairCase {
    const char* what;
    std::string bytes;
    std::string text;
};

std::string with_replacements(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += c == '~' ? std::string("\xef\xbf\xbd") : std::string(1, c);
    }
    return out;
}

TEST(LogLine, ReplacesEachMaximalInvalidSubpartWithOneReplacementCharacter) {
    const RepairCase cases[] = {
        {"stray continuation byte", "a\x80z", "a~z"},
        {"two stray continuation bytes", "\x80\xbf", "~~"},
        {"byte that never starts a sequence", "\xff\xfe", "~~"},
        {"C0 and C1 leads are overlong", "\xc0\xaf\xc1\xbf", "~~~~"},
        {"three-byte overlong", "\xe0\x80\xaf", "~~~"},
        {"four-byte overlong", "\xf0\x80\x80\xaf", "~~~~"},
        {"surrogate U+D800", "\xed\xa0\x80", "~~~"},
        {"surrogate U+DFFF", "\xed\xbf\xbf", "~~~"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "~~~~"},
        {"F5 lead", "\xf5\x80\x80\x80", "~~~~"},
        {"two-byte sequence cut at the end", "ab\xc3", "ab~"},
        {"three-byte sequence cut at the end", "\xe2\x82", "~"},
        {"four-byte sequence cut at the end", "\xf0\x9f\x98", "~"},
        {"cut sequence followed by ASCII", "\xe2\x82z", "~z"},
        {"cut sequence followed by a new lead", "\xf0\x9f\xe2\x82\xac", "~\xe2\x82\xac"},
        {"lead followed by a lead", "\xc3\xc3\xa9", "~\xc3\xa9"},
        {"valid, invalid, valid", "\xc3\xa9\x80\xc3\xa9", "\xc3\xa9~\xc3\xa9"},
        {"the standard's example",
         "a\xf1\x80\x80\xe1\x80\xc2"
         "b\x80"
         "c\x80\xbf"
         "d",
         "a~~~b~c~~d"},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(to_valid_utf8(c.bytes), with_replacements(c.text));
    }
}

}  // namespace
}  // namespace quorvex::core_control
