/*
 * Checks which requests are let through by where they come from, before any endpoint is chosen.
 * is_allowed_host judges a single Host value, and refuse_by_source combines it with the target,
 * the origin and the fetch-site value into a refusal status or nothing. A request has to pass both
 * the host rules and the web-page rules.
 */
#include "control_api/host_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex::control_api {
namespace {

TEST(IsAllowedHost, LoopbackNamesOnly) {
    // A missing host passes but an empty one does not. A port needs a colon and digits, so
    // "localhost:" and "localhost:x" fail. The name is compared whole, which rules out
    // "127.0.0.1.nip.example", and an IPv6 address needs its brackets.
    const std::vector<std::pair<std::optional<std::string_view>, bool>> cases = {
        {std::nullopt, true},
        {"127.0.0.1", true},
        {"127.0.0.1:47890", true},
        {"localhost", true},
        {"LOCALHOST:1", true},
        {"[::1]", true},
        {"[::1]:47890", true},
        {"", false},
        {"localhost:", false},
        {"localhost:x", false},
        {"localhost.", false},
        {"127.0.0.1.nip.example", false},
        {"evil.example", false},
        {"[::2]", false},
        {"[::1", false},
        {"::1", false},
        {"127.0.0.1:47890:1", false},
        {"user@localhost", false},
    };
    for (const auto& [host, allowed] : cases) {
        EXPECT_EQ(is_allowed_host(host), allowed) << (host ? *host : "(none)");
    }
}

TEST(RefuseBySource, HostsMustBeOneAndLoopbackAndWebPagesMustBeAllowed) {
    const std::vector<std::string> allowed_origins = {"app://client"};
    struct Case {
        const char* name;
        RequestSource source;
        unsigned status;  // 0: goes on to the endpoint table
    };
    // A host inside an absolute target is checked too, so a loopback Host header does not excuse
    // it. Without an allowed origin, a fetch-site value other than "none" is refused, even
    // "same-origin". An allowed origin outweighs "cross-site", but neither a foreign host nor a
    // repeated origin.
    const std::vector<Case> cases = {
        {"native client", {.target = "/ping", .host = "127.0.0.1:47890"}, 0},
        {"no host at all", {.target = "/ping"}, 0},
        {"foreign host", {.target = "/ping", .host = "evil.example"}, 403},
        {"two hosts", {.target = "/ping", .host = "127.0.0.1", .several_hosts = true}, 400},
        {"absolute form, loopback", {.target = "http://localhost:47890/ping", .host = "127.0.0.1"}, 0},
        {"absolute form names another host", {.target = "http://evil.example/ping", .host = "127.0.0.1"}, 403},
        {"absolute form with user", {.target = "http://u@localhost/ping", .host = "127.0.0.1"}, 403},
        {"absolute form, no path", {.target = "http://evil.example", .host = "127.0.0.1"}, 403},
        {"web page", {.target = "/start", .host = "127.0.0.1", .origin = "http://page.example"}, 403},
        {"opaque origin", {.target = "/start", .host = "127.0.0.1", .origin = "null"}, 403},
        {"fetch without origin", {.target = "/start", .host = "127.0.0.1", .fetch_site = "cross-site"}, 403},
        {"same-site fetch", {.target = "/start", .host = "127.0.0.1", .fetch_site = "same-origin"}, 403},
        {"typed into the address bar", {.target = "/logs", .host = "127.0.0.1", .fetch_site = "none"}, 0},
        {"allowed web view",
         {.target = "/start", .host = "127.0.0.1", .origin = "app://client", .fetch_site = "cross-site"},
         0},
        {"allowed origin twice",
         {.target = "/start", .host = "127.0.0.1", .origin = "app://client", .several_origins = true},
         403},
        {"allowed origin, foreign host", {.target = "/start", .host = "evil.example", .origin = "app://client"}, 403},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const auto refusal = refuse_by_source(row.source, allowed_origins);
        // No refusal is mapped to 0, the table's mark for a request that goes on.
        EXPECT_EQ(refusal ? refusal->status : 0U, row.status);
    }
    // With an empty list, even the origin accepted above is refused. The missing host is no cause,
    // as the "no host at all" row passes.
    EXPECT_TRUE(refuse_by_source({.target = "/", .origin = "app://client"}, {}));
}

}  // namespace
}  // namespace quorvex::control_api
