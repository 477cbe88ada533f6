#include "control_api/start_params.hpp"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace quorvex::control_api {
namespace {

struct AcceptedCase {
    const char* what;
    std::string body;
    std::string path;
    std::string arg;
};

TEST(StartParams, DecodesObjectsAndPairsOfStrings) {
    const AcceptedCase cases[] = {
        {"object", R"({"path":"C:\\core.exe","arg":"--serve"})", R"(C:\core.exe)", "--serve"},
        {"members in the other order", R"({"arg":"b","path":"a"})", "a", "b"},
        {"empty texts", R"({"path":"","arg":""})", "", ""},
        {"whitespace around and inside", " \t\r\n{ \"path\" :\n\"a\" ,\r\n\t\"arg\": \"b\" }\n\t\r ", "a", "b"},
        {"escaped member names", R"({"p\u0061th":"a","\u0061rg":"b"})", "a", "b"},
        {"escapes in values", R"({"path":"\"q\"\\\/\b\f\n\r\t","arg":"\u00e9\ud83d\ude00"})", "\"q\"\\/\b\f\n\r\t",
         "\xc3\xa9\xf0\x9f\x98\x80"},
        {"UTF-8 values", "{\"path\":\"C:\\\\c\xc3\xb6re\",\"arg\":\"\xe2\x82\xac\"}", "C:\\c\xc3\xb6re",
         "\xe2\x82\xac"},
        {"a repeated other member", R"({"x":1,"x":"two","path":"a","x":[],"arg":"b"})", "a", "b"},
        {"nested other members are skipped",
         R"({"extra":{"a":[1,{"b":[null,true,false,"s",-1.5e3,{}]}],"c":{"d":{}}},"path":"a","arg":"b","more":[[[]]]})",
         "a", "b"},
        {"fields inside other members do not count", R"({"x":{"path":5,"arg":{},"path":"dup"},"path":"a","arg":"b"})",
         "a", "b"},
        {"names compare byte for byte",
         R"({"Path":1,"ARG":2,"pat":3,"paths":4,"path ":5,"arg\u0000":6,"":7,"path":"a","arg":"b"})", "a", "b"},
        {"pair", R"(["a","b"])", "a", "b"},
        {"pair with whitespace", "[ \"a\" ,\n\"b\"\t]", "a", "b"},
        {"nesting up to the limit is skipped",
         R"({"x":)" + std::string(127, '[') + std::string(127, ']') + R"(,"path":"a","arg":"b"})", "a", "b"},
        {"long escaped value",
         R"({"path":")" +
             [] {
                 std::string escaped;
                 for (int i = 0; i < 5000; ++i) escaped += "\\u00e9";
                 return escaped;
             }() +
             R"(","arg":"b"})",
         [] {
             std::string text;
             for (int i = 0; i < 5000; ++i) text += "\xc3\xa9";
             return text;
         }(),
         "b"},
    };
    for (const AcceptedCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto decoded = decode_start_params(c.body);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded->path, c.path);
        EXPECT_EQ(decoded->arg, c.arg);
    }
}

struct RefusedCase {
    std::string body;
    std::string message;
};

TEST(StartParams, RefusesOtherBodiesWithMessageAndPosition) {
    const RefusedCase cases[] = {
        // nothing where a value was expected
        {"", "incomplete JSON at line 1 column 1"},
        {"   ", "incomplete JSON at line 1 column 4"},
        {" \n\t", "incomplete JSON at line 2 column 2"},
        // missing members, path first
        {"{}", "missing field `path` at line 1 column 2"},
        {R"({"arg":"b"})", "missing field `path` at line 1 column 11"},
        {R"({"path":"a"})", "missing field `arg` at line 1 column 12"},
        {R"({"x":{"path":"a","arg":"b"}})", "missing field `path` at line 1 column 28"},
        // a field read twice, even with an equal value or an escaped name
        {R"({"path":"a","path":"a"})", "duplicate field `path` at line 1 column 18"},
        {R"({"arg":"b","path":"a","arg":"b"})", "duplicate field `arg` at line 1 column 27"},
        {R"({"path":"a","p\u0061th":"b","arg":"c"})", "duplicate field `path` at line 1 column 23"},
        {R"({"path":"a","path":5})", "duplicate field `path` at line 1 column 18"},
        // arrays of other lengths
        {"[]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"},
        {"[ ]", "invalid length 0, expected struct StartParams with 2 elements at line 1 column 3"},
        {R"(["a"])", "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"},
        {R"(["a","b","c"])", "invalid length 3, expected struct StartParams with 2 elements at line 1 column 13"},
        {R"(["a","b",{},[]])", "invalid length 4, expected struct StartParams with 2 elements at line 1 column 15"},
        {R"(["a","b",])", "syntax error at line 1 column 10"},
        // a field that is not a string
        {R"({"path":5,"arg":"b"})", "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"path":-12,"arg":"b"})", "invalid type: integer `-12`, expected a string at line 1 column 12"},
        {R"({"path":18446744073709551615,"arg":"b"})",
         "invalid type: integer `18446744073709551615`, expected a string at line 1 column 29"},
        {R"({"path":1.5e3,"arg":"b"})", "invalid type: floating point `1.5e3`, expected a string at line 1 column 14"},
        {R"({"path":true,"arg":"b"})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {R"({"path":false,"arg":"b"})", "invalid type: boolean `false`, expected a string at line 1 column 13"},
        {R"({"path":null,"arg":"b"})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"path":{},"arg":"b"})", "invalid type: map, expected a string at line 1 column 9"},
        {R"({"path":[],"arg":"b"})", "invalid type: sequence, expected a string at line 1 column 9"},
        {R"({"path":"a","arg":0})", "invalid type: integer `0`, expected a string at line 1 column 20"},
        {R"({"path":"a","arg":-0.0})", "invalid type: floating point `-0.0`, expected a string at line 1 column 23"},
        {R"({"path":"a","arg":false})", "invalid type: boolean `false`, expected a string at line 1 column 23"},
        {R"({"path":"a","arg":null})", "invalid type: null, expected a string at line 1 column 22"},
        {R"({"path":"a","arg":{"x":1}})", "invalid type: map, expected a string at line 1 column 19"},
        {R"({"path":"a","arg":["b"]})", "invalid type: sequence, expected a string at line 1 column 19"},
        {R"([1,"b"])", "invalid type: integer `1`, expected a string at line 1 column 3"},
        {R"(["a",null])", "invalid type: null, expected a string at line 1 column 9"},
        {R"(["a",["b"]])", "invalid type: sequence, expected a string at line 1 column 6"},
        {R"([{},"b"])", "invalid type: map, expected a string at line 1 column 2"},
        // a body that is neither an object nor an array
        {R"("x")", "invalid type: string \"x\", expected struct StartParams at line 1 column 3"},
        {R"("say \"hi\"\r\n\t\\ \u0001")",
         R"(invalid type: string "say \"hi\"\r\n\t\\ \u0001", expected struct StartParams at line 1 column 27)"},
        {"5", "invalid type: integer `5`, expected struct StartParams at line 1 column 2"},
        {" 1.25 ", "invalid type: floating point `1.25`, expected struct StartParams at line 1 column 6"},
        {"true", "invalid type: boolean `true`, expected struct StartParams at line 1 column 4"},
        {"false", "invalid type: boolean `false`, expected struct StartParams at line 1 column 5"},
        {"null", "invalid type: null, expected struct StartParams at line 1 column 4"},
        // anything but whitespace after the value
        {R"({"path":"a","arg":"b"}x)", "extra data at line 1 column 23"},
        {R"({"path":"a","arg":"b"} {})", "extra data at line 1 column 24"},
        {R"(["a","b"]])", "extra data at line 1 column 10"},
        {"[\"a\",\"b\"]\n\n,", "extra data at line 3 column 1"},
        // malformed JSON
        {R"({"path":"a",})", "syntax error at line 1 column 13"},
        {R"({"path" "a"})", "syntax error at line 1 column 9"},
        {R"({'path':'a'})", "syntax error at line 1 column 2"},
        {R"({"path":"a","arg":"b")", "incomplete JSON at line 1 column 22"},
        {R"({"path":"a)", "incomplete JSON at line 1 column 11"},
        {R"({"path":"\x"})", "syntax error at line 1 column 11"},
        {R"({"path":tru})", "syntax error at line 1 column 12"},
        {"{\"path\":\"a\nb\"}", "syntax error at line 1 column 11"},
        {"{\"path\":\"\xff\"}", "syntax error at line 1 column 10"},
        {R"(/* c */{})", "syntax error at line 1 column 1"},
        // line and column in bytes, lines counted by line feeds
        {"{\n  \"path\": \"a\",\n  \"arg\": 7\n}", "invalid type: integer `7`, expected a string at line 3 column 11"},
        {"{\n\"path\":\"a\"\n}\n", "missing field `arg` at line 3 column 1"},
        {"[\r\n\"a\"\r\n]", "invalid length 1, expected struct StartParams with 2 elements at line 3 column 1"},
        {"{\r\n\"path\":1}", "invalid type: integer `1`, expected a string at line 2 column 9"},
        {"{\"\xc3\xa9\":x}", "syntax error at line 1 column 7"},
        // nesting without bound ends in an error, never in a crash
        {std::string(100000, '['), "invalid type: sequence, expected a string at line 1 column 2"},
        {R"({"x":)" + std::string(100000, '['), "nesting deeper than 128 levels at line 1 column 133"},
        {R"({"x":)" + std::string(128, '[') + std::string(128, ']') + R"(,"path":"a","arg":"b"})",
         "nesting deeper than 128 levels at line 1 column 133"},
        {R"(["a","b",)" + std::string(100000, '{'), "syntax error at line 1 column 11"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE("body: " + c.body.substr(0, 60));
        const auto decoded = decode_start_params(c.body);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().message, c.message);
    }
}

// The place of a failure does not depend on where the reader's internal blocks
// end: a number that stops being read at every offset around a block's end.
TEST(StartParams, ReportsTheColumnOfFailuresDeepIntoLongBodies) {
    for (std::size_t padding = 4070; padding <= 4110; ++padding) {
        const std::string body = R"({"pad":")" + std::string(padding, 'a') + R"(","path":12345})";
        SCOPED_TRACE("padding " + std::to_string(padding));
        const auto decoded = decode_start_params(body);
        ASSERT_FALSE(decoded.has_value());
        // The number ends at the closing brace, the body's last byte.
        EXPECT_EQ(decoded.error().message,
                  "invalid type: integer `12345`, expected a string at line 1 column " + std::to_string(body.size()));
    }

    std::string lines = "{\n";
    for (int i = 0; i < 3000; ++i) {
        lines += "  \"skipped\": [1, 2, 3],\n";
    }
    lines += "  \"path\": \"a\",\n  \"arg\": \"b\",\n  \"arg\": \"c\"\n}";
    const auto decoded = decode_start_params(lines);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message, "duplicate field `arg` at line 3004 column 7");
}

}  // namespace
}  // namespace quorvex::control_api
