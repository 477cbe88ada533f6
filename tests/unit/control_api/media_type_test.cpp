/*
 * Checks how Content-Type values are split into type, subtype and suffix, and which of them count
 * as JSON. Each row goes through parse_media_type and, separately, through names_json, so the two
 * must agree on values that do not parse: those are not JSON either. The parts keep the case they
 * were written in, while the JSON test ignores case, suffix and parameters.
 */
#include "control_api/media_type.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorvex::control_api {
namespace {

// The expected pieces of a value that parses. An empty suffix stands both for no "+" and for a "+"
// with nothing after it, as "application/json" and "application/json+" expect the same parts.
struct Parts {
    std::string type;
    std::string subtype;
    std::string suffix;
};

// One row per Content-Type value: how it parses (nothing when it does not) and
// whether the start endpoint takes it as JSON.
struct ContentTypeCase {
    // A std::string rather than a C string, because one row holds a NUL: the length 17 covers the
    // 16 characters of "application/json" and the NUL after them, which a C string would cut off.
    std::string value;
    // Empty when the value must be rejected, which differs from Parts with empty strings:
    // "application/" parses with an empty subtype, while "application/;" does not parse.
    std::optional<Parts> parts;
    bool json;
};

const std::optional<Parts> kUnparsable = std::nullopt;

// The suffix rule, traced: "json+a+b" splits at its last "+" into subtype "json+a" and suffix "b",
// so it is not JSON, whereas "json+x" leaves the subtype "json" and is. In "+json" the leading "+"
// does not split, and the whole text is the subtype. "problem+json" has the subtype "problem" and
// is not JSON despite its suffix.
TEST(MediaType, ParsesTheGrammarAndNamesJsonOnlyForApplicationJson) {
    // Spaces are allowed after a ";" and after a closing quote, but not before the first ";",
    // around "=" or after an unquoted value. In a quoted value a backslash is an ordinary
    // character, so the quote after it closes the string. With three quotes in a row, the first
    // opens, the second is text and the third closes; with two, the second is text and the string
    // stays open. Tabs, other control characters and non-ASCII bytes make a value unparsable, even
    // inside quotes.
    const ContentTypeCase cases[] = {
        // application/json in any case
        {"application/json", Parts{"application", "json", ""}, true},
        {"APPLICATION/JSON", Parts{"APPLICATION", "JSON", ""}, true},
        {"Application/Json", Parts{"Application", "Json", ""}, true},
        {"aPpLiCaTiOn/jSoN", Parts{"aPpLiCaTiOn", "jSoN", ""}, true},
        // parameters, a charset of any value among them, are not looked at
        {"application/json; charset=utf-8", Parts{"application", "json", ""}, true},
        {"application/json;charset=utf-8", Parts{"application", "json", ""}, true},
        {"application/json; charset=latin-1", Parts{"application", "json", ""}, true},
        {"application/json; charset=no-such-charset", Parts{"application", "json", ""}, true},
        {"application/json;  charset=utf-8;   q=1", Parts{"application", "json", ""}, true},
        {"application/json;charset=utf-8;", Parts{"application", "json", ""}, true},
        {"application/json;charset=utf-8; ", Parts{"application", "json", ""}, true},
        // a bare ";" at the end, or one followed by spaces only
        {"application/json;", Parts{"application", "json", ""}, true},
        {"application/json; ", Parts{"application", "json", ""}, true},
        {"application/json;    ", Parts{"application", "json", ""}, true},
        // a suffix is not part of the subtype; the last "+" starts it
        {"application/json+x", Parts{"application", "json", "x"}, true},
        {"application/json+x; charset=utf-8", Parts{"application", "json", "x"}, true},
        {"application/JSON+Whatever", Parts{"application", "JSON", "Whatever"}, true},
        {"application/json+", Parts{"application", "json", ""}, true},
        {"application/json+a+b", Parts{"application", "json+a", "b"}, false},
        {"application/+json", Parts{"application", "+json", ""}, false},
        {"application/problem+json", Parts{"application", "problem", "json"}, false},
        // quoted-string parameter values, which have no escapes
        {"application/json; charset=\"utf-8\"", Parts{"application", "json", ""}, true},
        {"application/json; a=\"x y; z\"", Parts{"application", "json", ""}, true},
        {"application/json; a=\"x\"  ; b=c", Parts{"application", "json", ""}, true},
        {"application/json; a=\"x\"   ", Parts{"application", "json", ""}, true},
        {"application/json; a=\"\\\"", Parts{"application", "json", ""}, true},
        // a quote closes only after at least one character, so the first quote here is text...
        {"application/json; a=\"\"\"", Parts{"application", "json", ""}, true},
        // ...and this string never closes
        {"application/json; a=\"\"", kUnparsable, false},
        {"application/json; a=\"x", kUnparsable, false},
        {"application/json; a=\"x\"y", kUnparsable, false},
        {"application/json; a=\"x\ty\"", kUnparsable, false},
        {"application/json; a=\"caf\xc3\xa9\"", kUnparsable, false},
        {"application/json; a=x\"y\"", kUnparsable, false},
        // an empty parameter value only at the very end
        {"application/json; charset=", Parts{"application", "json", ""}, true},
        {"application/json; charset=;", kUnparsable, false},
        {"application/json; charset=; a=b", kUnparsable, false},
        // malformed parameters
        {"application/json; charset", kUnparsable, false},
        {"application/json; =utf-8", kUnparsable, false},
        {"application/json; ;", kUnparsable, false},
        {"application/json;;", kUnparsable, false},
        {"application/json; charset=utf-8 ", kUnparsable, false},
        {"application/json; charset = utf-8", kUnparsable, false},
        {"application/json; charset=utf 8", kUnparsable, false},
        // well formed but not JSON
        {"text/json", Parts{"text", "json", ""}, false},
        {"application/*", Parts{"application", "*", ""}, false},
        {"*/*", Parts{"*", "*", ""}, false},
        {"*/json", Parts{"*", "json", ""}, false},
        {"application/jsonx", Parts{"application", "jsonx", ""}, false},
        {"application/xjson", Parts{"application", "xjson", ""}, false},
        {"applications/json", Parts{"applications", "json", ""}, false},
        {"application/", Parts{"application", "", ""}, false},
        {"text/plain; charset=utf-8", Parts{"text", "plain", ""}, false},
        // not parsable at all
        {"", kUnparsable, false},
        {"application", kUnparsable, false},
        {"/json", kUnparsable, false},
        {"application/;", kUnparsable, false},
        {"application/json ;charset=utf-8", kUnparsable, false},
        {"application/json ", kUnparsable, false},
        {" application/json", kUnparsable, false},
        {"application /json", kUnparsable, false},
        {"application/ json", kUnparsable, false},
        {"application/json\t", kUnparsable, false},
        {"application/json;\tcharset=utf-8", kUnparsable, false},
        {"application\t/json", kUnparsable, false},
        {"application/js\xc3\xb6n", kUnparsable, false},
        {"application/json\x7f", kUnparsable, false},
        {std::string("application/json\0", 17), kUnparsable, false},
        {"application/json/x", kUnparsable, false},
        {"application//json", kUnparsable, false},
        {"application/js(on)", kUnparsable, false},
        {"*/*; q=1", Parts{"*", "*", ""}, false},
    };

    for (const ContentTypeCase& c : cases) {
        // The brackets make leading and trailing spaces visible in a failure message, which
        // several rows differ by.
        SCOPED_TRACE("Content-Type: [" + c.value + "]");
        const std::optional<MediaType> parsed = parse_media_type(c.value);
        EXPECT_EQ(parsed.has_value(), c.parts.has_value());
        // The check above does not stop the test, so both sides are tested again before either is
        // dereferenced. A row that wrongly parses or wrongly fails is reported once, and the rows
        // after it still run.
        if (parsed && c.parts) {
            EXPECT_EQ(parsed->type, c.parts->type);
            EXPECT_EQ(parsed->subtype, c.parts->subtype);
            EXPECT_EQ(parsed->suffix, c.parts->suffix);
        }
        // Takes the raw value rather than the parsed result and runs for unparsable rows as well,
        // where it has to return false.
        EXPECT_EQ(names_json(c.value), c.json);
    }
}

}  // namespace
}  // namespace quorvex::control_api
