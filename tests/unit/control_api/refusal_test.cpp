#include "control_api/refusal.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvex::control_api {
namespace {

SingleRefusal make(RefusalKind kind, std::string detail = {}) { return SingleRefusal{kind, std::move(detail)}; }

// Folds refusals in the order their endpoints were tried, as the table does.
Refusal combine_in_order(const std::vector<Refusal>& tried) {
    Refusal so_far;
    for (const Refusal& refusal : tried) so_far = combine_refusals(refusal, so_far);
    return so_far;
}

TEST(CombineRefusals, PrefersByStatusWithNoMatchAndMethodLowest) {
    const Refusal none;
    const Refusal method = make(RefusalKind::method_not_allowed);
    const Refusal media = make(RefusalKind::unsupported_media_type);
    const Refusal too_large = make(RefusalKind::body_too_large);
    const Refusal read_error = make(RefusalKind::body_read_error, "early");
    const Refusal decode_early = make(RefusalKind::body_decode_error, "early");
    const Refusal decode_late = make(RefusalKind::body_decode_error, "late");

    struct Case {
        const char* name;
        std::vector<Refusal> tried;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"nothing but no_match", {none, none, none, none}, 404, ""},
        {"no_match vanishes beside 405", {none, method, none}, 405, "HTTP method not allowed"},
        {"405 then no_match", {method, none}, 405, "HTTP method not allowed"},
        {"415 outranks 405 on either side",
         {method, media, none, method},
         415,
         "The request's content-type is not supported"},
        {"415 outranks 400", {read_error, media}, 415, "The request's content-type is not supported"},
        {"413 outranks 405 and 400", {method, decode_early, too_large, method}, 413, "The request's body is too large"},
        {"400 outranks 405", {method, decode_early, none, method}, 400, "Request body deserialize error: early"},
        {"equal status: the later wins", {decode_early, decode_late}, 400, "Request body deserialize error: late"},
        {"equal status: the later wins after 405s",
         {method, read_error, method, decode_late, method},
         400,
         "Request body deserialize error: late"},
    };
    for (const Case& c : cases) {
        const Refusal combined = combine_in_order(c.tried);
        EXPECT_EQ(refusal_status(combined), c.status) << c.name;
        const Reply reply = refusal_reply(combined);
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.body, c.body) << c.name;
        EXPECT_EQ(reply.content_type, c.status == 404 ? "" : "text/plain; charset=utf-8") << c.name;
    }
}

TEST(CombineRefusals, NoneOnEitherSideLeavesTheOther) {
    const Refusal method = make(RefusalKind::method_not_allowed);
    EXPECT_TRUE(combine_refusals(Refusal{}, Refusal{}).is_none());
    EXPECT_EQ(combine_refusals(method, Refusal{}).preferred()->kind, RefusalKind::method_not_allowed);
    EXPECT_EQ(combine_refusals(Refusal{}, method).preferred()->kind, RefusalKind::method_not_allowed);
}

TEST(TextReply, CarriesTheTextUnchanged) {
    for (const std::string& text : {std::string{}, std::string("a\nb\r\n"), std::string("\xC3\xA9", 2)}) {
        const Reply reply = text_reply(text);
        EXPECT_EQ(reply.status, 200U);
        EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(reply.body, text);
    }
}

}  // namespace
}  // namespace quorvex::control_api
