// The request head as both sessions feed it: HTTP/1 gives its request line and
// its fields, HTTP/2 pseudo-header fields and lowercase names. One rule for
// each fact, whichever protocol brought it.

#include "control_api/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvex::control_api {
namespace {

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

constexpr std::size_t kBound = 16 * 1024;

// HTTP/1: GET /ping, then `fields`.
RequestHead http1_head(const Fields& fields) {
    RequestHead head(HeadMeasure::bytes_read, kBound);
    head.set_request_line("GET", "/ping");
    for (const auto& [name, value] : fields) head.add_field(name, value);
    return head;
}

// HTTP/2: :method GET, :path /ping, then `fields` (":authority" among them where given).
RequestHead http2_head(const Fields& fields) {
    RequestHead head(HeadMeasure::header_list, kBound);
    head.add_field(":method", "GET");
    head.add_field(":path", "/ping");
    for (const auto& [name, value] : fields) head.add_field(name, value);
    return head;
}

TEST(RequestHead, OneHostRuleOnBothProtocols) {
    enum class Protocol { http1, http2 };
    struct Case {
        const char* name;
        Protocol protocol;
        Fields fields;
        std::optional<std::string_view> host;
        bool several_hosts;
        unsigned status;  // of the host check: 0 goes on to the endpoint table
    };
    const std::vector<Case> cases = {
        {"HTTP/1: one Host", Protocol::http1, {{"Host", "127.0.0.1:47890"}}, "127.0.0.1:47890", false, 0},
        {"HTTP/1: no Host", Protocol::http1, {}, std::nullopt, false, 0},
        {"HTTP/1: name in any case", Protocol::http1, {{"hOST", "evil.example"}}, "evil.example", false, 403},
        {"HTTP/1: two Host fields",
         Protocol::http1,
         {{"Host", "127.0.0.1"}, {"Host", "evil.example"}},
         "127.0.0.1",
         true,
         400},
        {"HTTP/1: two equal Host fields",
         Protocol::http1,
         {{"Host", "127.0.0.1"}, {"host", "127.0.0.1"}},
         "127.0.0.1",
         true,
         400},
        {"HTTP/1: a foreign host after a loopback one",
         Protocol::http1,
         {{"Host", "evil.example"}, {"Host", "127.0.0.1"}},
         "evil.example",
         true,
         400},
        {"HTTP/2: :authority", Protocol::http2, {{":authority", "localhost"}}, "localhost", false, 0},
        {"HTTP/2: host without :authority", Protocol::http2, {{"host", "localhost"}}, "localhost", false, 0},
        {"HTTP/2: :authority counts, not host",
         Protocol::http2,
         {{":authority", "evil.example"}, {"host", "evil.example"}},
         "evil.example",
         false,
         403},
        {"HTTP/2: host equal to :authority",
         Protocol::http2,
         {{":authority", "127.0.0.1"}, {"host", "127.0.0.1"}},
         "127.0.0.1",
         false,
         0},
        {"HTTP/2: host differs from :authority",
         Protocol::http2,
         {{":authority", "127.0.0.1"}, {"host", "evil.example"}},
         "127.0.0.1",
         true,
         400},
        {"HTTP/2: two host fields",
         Protocol::http2,
         {{"host", "127.0.0.1"}, {"host", "evil.example"}},
         "127.0.0.1",
         true,
         400},
        {"HTTP/2: two equal host fields",
         Protocol::http2,
         {{"host", "127.0.0.1"}, {"host", "127.0.0.1"}},
         "127.0.0.1",
         true,
         400},
        {"HTTP/2: two equal host fields and an equal :authority",
         Protocol::http2,
         {{":authority", "127.0.0.1"}, {"host", "127.0.0.1"}, {"host", "127.0.0.1"}},
         "127.0.0.1",
         true,
         400},
        {"HTTP/2: two :authority fields",
         Protocol::http2,
         {{":authority", "127.0.0.1"}, {":authority", "localhost"}},
         "127.0.0.1",
         true,
         400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestHead head = c.protocol == Protocol::http1 ? http1_head(c.fields) : http2_head(c.fields);
        const RequestSource source = head.source();
        EXPECT_EQ(source.host, c.host);
        EXPECT_EQ(source.several_hosts, c.several_hosts);
        const auto refusal = refuse_by_source(source, {});
        EXPECT_EQ(refusal ? refusal->status : 0U, c.status);
        if (c.status == 400) {
            EXPECT_EQ(refusal->body_text(), "The request names more than one host");
        }
    }
}

TEST(RequestHead, OriginFetchSiteAndContentType) {
    struct Case {
        const char* name;
        Fields fields;
        std::optional<std::string_view> origin;
        bool several_origins;
        std::optional<std::string_view> fetch_site;
        std::optional<std::string_view> content_type;
    };
    const std::vector<Case> cases = {
        {"none of them", {}, std::nullopt, false, std::nullopt, std::nullopt},
        {"one of each",
         {{"Origin", "app://client"}, {"Sec-Fetch-Site", "none"}, {"Content-Type", "application/json"}},
         "app://client",
         false,
         "none",
         "application/json"},
        {"two origins: the first, and several",
         {{"origin", "app://client"}, {"ORIGIN", "http://page.example"}},
         "app://client",
         true,
         std::nullopt,
         std::nullopt},
        {"two fetch sites: several",
         {{"sec-fetch-site", "none"}, {"Sec-Fetch-Site", "none"}},
         std::nullopt,
         false,
         "several",
         std::nullopt},
        {"three fetch sites: still several",
         {{"sec-fetch-site", "none"}, {"sec-fetch-site", "none"}, {"sec-fetch-site", "none"}},
         std::nullopt,
         false,
         "several",
         std::nullopt},
        {"two content types: the first",
         {{"content-type", "application/json"}, {"Content-Type", "text/plain"}},
         std::nullopt,
         false,
         std::nullopt,
         "application/json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool http2 : {false, true}) {
            SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1");
            const RequestHead head = http2 ? http2_head(c.fields) : http1_head(c.fields);
            const RequestSource source = head.source();
            EXPECT_EQ(source.origin, c.origin);
            EXPECT_EQ(source.several_origins, c.several_origins);
            EXPECT_EQ(source.fetch_site, c.fetch_site);
            EXPECT_EQ(head.route().content_type, c.content_type);
            EXPECT_EQ(head.route().method, "GET");
            EXPECT_EQ(head.route().target, "/ping");
            EXPECT_EQ(source.target, "/ping");
        }
    }
}

TEST(RequestHead, AnnouncedLength) {
    struct Case {
        const char* name;
        Fields fields;
        std::optional<std::uint64_t> announced;
    };
    const std::vector<Case> cases = {
        {"none", {}, std::nullopt},
        {"a number", {{"Content-Length", "42"}}, 42},
        {"zero", {{"content-length", "0"}}, 0},
        {"leading zeros", {{"content-length", "007"}}, 7},
        {"a list of equal numbers", {{"Content-Length", "5, 5,5"}}, 5},
        {"equal fields", {{"Content-Length", "5"}, {"content-length", "5"}}, 5},
        {"the largest", {{"Content-Length", "18446744073709551615"}}, UINT64_MAX},
        {"past the largest", {{"Content-Length", "18446744073709551616"}}, std::nullopt},
        {"a list that disagrees", {{"Content-Length", "5, 6"}}, std::nullopt},
        {"fields that disagree", {{"Content-Length", "5"}, {"Content-Length", "6"}}, std::nullopt},
        {"a broken field, then a good one", {{"Content-Length", "x"}, {"Content-Length", "6"}}, std::nullopt},
        {"not a number", {{"Content-Length", "12a"}}, std::nullopt},
        {"a sign", {{"Content-Length", "+12"}}, std::nullopt},
        {"negative", {{"Content-Length", "-1"}}, std::nullopt},
        {"empty", {{"Content-Length", ""}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(http1_head(c.fields).announced_length(), c.announced);
        EXPECT_EQ(http2_head(c.fields).announced_length(), c.announced);
    }
}

// HTTP/2 counts its head as a header list; HTTP/1's parser bounds the bytes it
// reads, so that a head that got here is never too large.
TEST(RequestHead, TheBoundOfAHeaderList) {
    // :method GET, :path /ping and host 127.0.0.1, each with 32 bytes of overhead.
    constexpr std::size_t kBefore = (7 + 3 + 32) + (5 + 5 + 32) + (4 + 9 + 32);
    constexpr std::size_t kRoom = kBound - kBefore - 6 - 32;  // for the value of one "x-fill" field
    struct Case {
        const char* name;
        std::size_t value_size;
        bool too_large;
    };
    const std::vector<Case> cases = {
        {"well within", 10, false},
        {"exactly at the bound", kRoom, false},
        {"one byte past it", kRoom + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string value(c.value_size, 'x');
        const RequestHead listed = http2_head({{"host", "127.0.0.1"}, {"x-fill", value}});
        EXPECT_EQ(listed.size(), kBefore + 6 + 32 + c.value_size);
        EXPECT_EQ(listed.too_large(), c.too_large);
        EXPECT_EQ(listed.source().host, "127.0.0.1") << "what came within the bound is kept";
        EXPECT_FALSE(http1_head({{"Host", "127.0.0.1"}, {"X-Fill", value}}).too_large());
    }

    // Past the bound, fields still count and are no longer kept.
    const RequestHead past = http2_head({{"x-fill", std::string(kBound, 'x')}, {"origin", "http://page.example"}});
    EXPECT_TRUE(past.too_large());
    EXPECT_EQ(past.size(), (7 + 3 + 32) + (5 + 5 + 32) + (6 + kBound + 32) + (6 + 19 + 32));
    EXPECT_EQ(past.source().origin, std::nullopt);

    EXPECT_EQ(head_too_large_reply().status, 431U);
    EXPECT_EQ(head_too_large_reply().body_text(), "The request's head is too large");
    EXPECT_EQ(head_too_large_reply().content_type, kTextContentType);
}

}  // namespace
}  // namespace quorvex::control_api
