// The build's caller policy on Linux: reading its text, and its decisions.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "callers/caller_policy.hpp"

namespace quorvex::callers {
namespace {

using platform::AccountFacts;

constexpr std::uint32_t kNogroup = 65534;

AccountFacts account(std::uint32_t uid, std::uint32_t gid, std::vector<std::uint32_t> groups, bool local_session) {
    return AccountFacts{.uid = uid, .gid = gid, .groups = std::move(groups), .has_local_session = local_session};
}

TEST(PosixCallerPolicy, Decisions) {
    struct Case {
        const char* policy;
        AccountFacts caller;
        bool admitted;
    };
    const Case cases[] = {
        {"default", account(0, 0, {}, false), true},                      // root
        {"default", account(1000, 1000, {1000}, true), true},             // a user at the machine
        {"default", account(100776, 100776, {}, false), false},           // a subordinate uid is not its owner
        {"default", account(65534, kNogroup, {kNogroup}, false), false},  // a service account
        {"", account(1000, 1000, {}, false), false},                      // empty reads as the default
        {"any", account(65534, kNogroup, {}, false), true},
        {"user:4242", account(4242, 4242, {}, false), true},
        {"user:4242", account(4243, 4243, {}, true), false},  // a session does not matter to a list
        {"user:4242", account(0, 0, {}, false), false},       // nor does root: the list replaces the default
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
}  // namespace quorvex::callers
