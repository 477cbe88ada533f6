// The caller policy's decisions on Linux, for each kind of policy and account.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/caller.hpp"

namespace quorvex::platform {
namespace {

constexpr std::uint32_t kNogroup = 65534;

CallerFacts account(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups, bool session) {
    CallerFacts facts;
    facts.uid = uid;
    facts.gid = gid;
    facts.groups = std::move(groups);
    facts.has_login_session = session;
    return facts;
}

TEST(PosixCallerPolicy, Decisions) {
    struct Case {
        const char* policy;
        CallerFacts caller;
        bool admitted;
    };
    const Case cases[] = {
        {"default", account(0, 0, {}, false), true},                   // root
        {"default", account(1000, 1000, {1000}, true), true},          // a user at the machine
        {"default", account(65534, kNogroup, {kNogroup}, false), false},  // a service account
        {"", account(1000, 1000, {}, false), false},                   // empty reads as the default
        {"any", account(65534, kNogroup, {}, false), true},
        {"user:4242", account(4242, 4242, {}, false), true},
        {"user:4242", account(4243, 4243, {}, true), false},          // a session does not matter to a list
        {"user:4242", account(0, 0, {}, false), false},               // nor does root: the list replaces the default
        {"user:root; group:65534", account(0, 0, {}, false), true},
        {"group:65534", account(1000, 1000, {10, 65534}, false), true},  // a supplementary group
        {"group:65534", account(1000, 65534, {}, false), true},          // the primary group
        {"group:65534,user:7", account(1000, 1000, {10}, false), false},
        {"user:no-such-account-here", account(1000, 1000, {}, true), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " uid " + std::to_string(c.caller.uid));
        auto policy = CallerPolicy::parse(c.policy);
        ASSERT_TRUE(policy);
        EXPECT_EQ(policy->admits(c.caller), c.admitted);
    }
}

TEST(PosixCallerPolicy, RefusesMalformedEntriesAndTellsOfUnknownNames) {
    for (const char* text : {"alice", "uid:0", "user:", "user:root;host:x"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(CallerPolicy::parse(text));
    }
    std::vector<std::string> warnings;
    ASSERT_TRUE(CallerPolicy::parse("user:no-such-account-here;group:root", &warnings));
    EXPECT_EQ(warnings, std::vector<std::string>{"no such user: no-such-account-here"});
}

}  // namespace
}  // namespace quorvex::platform

#endif
