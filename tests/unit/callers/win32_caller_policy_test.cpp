// The Windows caller policy: which tokens the default admits, what "any" and a
// list of SIDs admit, and which build-time texts are refused. Pure decisions on
// facts written by hand, as a token of each kind of account would show them.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "callers/caller_policy.hpp"

namespace quorvex::callers {
namespace {

using namespace platform;

constexpr const char* kUser = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr const char* kEveryone = "S-1-1-0";
constexpr const char* kNetwork = "S-1-5-2";
constexpr const char* kInteractive = "S-1-5-4";
constexpr const char* kService = "S-1-5-6";
constexpr const char* kAuthenticatedUsers = "S-1-5-11";
constexpr const char* kAdministrators = "S-1-5-32-544";
constexpr const char* kUsers = "S-1-5-32-545";

constexpr std::uint32_t kLow = SECURITY_MANDATORY_LOW_RID;
constexpr std::uint32_t kMedium = SECURITY_MANDATORY_MEDIUM_RID;
constexpr std::uint32_t kHigh = SECURITY_MANDATORY_HIGH_RID;
constexpr std::uint32_t kSystem = SECURITY_MANDATORY_SYSTEM_RID;

// Tokens as the system fills them; `group_sids` holds the enabled groups only,
// so a group for deny only is simply absent.
const TokenFacts kLocalSystem{
    .user_sid = "S-1-5-18", .group_sids = {kAdministrators, kEveryone, kAuthenticatedUsers}, .integrity_rid = kSystem};
const TokenFacts kElevatedAdministrator{
    .user_sid = kUser,
    .group_sids = {kEveryone, kAdministrators, kUsers, kInteractive, kAuthenticatedUsers},
    .integrity_rid = kHigh};
// An administrator's token without elevation: Administrators is there for deny only.
const TokenFacts kFilteredAdministrator{
    .user_sid = kUser, .group_sids = {kEveryone, kUsers, kInteractive, kAuthenticatedUsers}, .integrity_rid = kMedium};
// The same administrator signed in over the network (a share, WinRM) without elevation.
const TokenFacts kFilteredAdministratorOverNetwork{
    .user_sid = kUser, .group_sids = {kEveryone, kUsers, kNetwork, kAuthenticatedUsers}, .integrity_rid = kMedium};
const TokenFacts kInteractiveUser{
    .user_sid = kUser, .group_sids = {kEveryone, kUsers, kInteractive, kAuthenticatedUsers}, .integrity_rid = kMedium};
const TokenFacts kInteractiveUserAtHigh{
    .user_sid = kUser, .group_sids = {kEveryone, kUsers, kInteractive, kAuthenticatedUsers}, .integrity_rid = kHigh};
// The user's own sandboxed process (a browser's renderer, a protected-mode process).
const TokenFacts kInteractiveAtLow{
    .user_sid = kUser, .group_sids = {kEveryone, kUsers, kInteractive, kAuthenticatedUsers}, .integrity_rid = kLow};
// Medium, so that only the AppContainer flag refuses it (real ones run at low).
const TokenFacts kInteractiveAppContainer{.user_sid = kUser,
                                          .group_sids = {kEveryone, kUsers, kInteractive, kAuthenticatedUsers},
                                          .integrity_rid = kMedium,
                                          .app_container = true};
const TokenFacts kLocalService{
    .user_sid = "S-1-5-19", .group_sids = {kEveryone, kService, kAuthenticatedUsers}, .integrity_rid = kSystem};
const TokenFacts kNetworkService{
    .user_sid = "S-1-5-20", .group_sids = {kEveryone, kService, kAuthenticatedUsers}, .integrity_rid = kSystem};
const TokenFacts kNetworkLogon{
    .user_sid = kUser, .group_sids = {kEveryone, kUsers, kNetwork, kAuthenticatedUsers}, .integrity_rid = kMedium};

TEST(Win32CallerPolicy, DecidesEachKindOfAccount) {
    const struct {
        const char* name;
        const char* policy;
        const TokenFacts& facts;
        bool admitted;
    } cases[] = {
        {"default: LocalSystem", "default", kLocalSystem, true},
        {"default: an elevated administrator", "default", kElevatedAdministrator, true},
        {"default: an administrator without elevation, at the machine", "default", kFilteredAdministrator, true},
        {"default: Administrators for deny only, over the network", "default", kFilteredAdministratorOverNetwork,
         false},
        {"default: INTERACTIVE at medium", "default", kInteractiveUser, true},
        {"default: INTERACTIVE at high", "default", kInteractiveUserAtHigh, true},
        {"default: INTERACTIVE at low", "default", kInteractiveAtLow, false},
        {"default: INTERACTIVE in an AppContainer", "default", kInteractiveAppContainer, false},
        {"default: LocalService", "default", kLocalService, false},
        {"default: NetworkService", "default", kNetworkService, false},
        {"default: a network logon", "default", kNetworkLogon, false},
        {"empty text is the default: INTERACTIVE at medium", "", kInteractiveUser, true},
        {"empty text is the default: NetworkService", "  ", kNetworkService, false},
        {"any: a network logon", "any", kNetworkLogon, true},
        {"any: an AppContainer at low", "any", kInteractiveAtLow, true},
        {"any: LocalService", "any", kLocalService, true},
        {"list: the user's SID", kUser, kNetworkLogon, true},
        {"list: an enabled group", "S-1-5-32-545", kNetworkLogon, true},
        {"list: one of several entries", "S-1-5-19; S-1-5-32-545", kInteractiveAtLow, true},
        {"list: a group for deny only is no match", kAdministrators, kFilteredAdministrator, false},
        {"list: nothing matches", "S-1-5-32-544,S-1-5-19", kNetworkLogon, false},
        {"list: replaces the default, LocalSystem included", "S-1-5-32-545", kLocalSystem, false},
        {"list: replaces the default, INTERACTIVE included", "S-1-5-19", kInteractiveUser, false},
        {"list: a lower-case SID matches its canonical spelling", "s-1-5-32-545", kNetworkLogon, true},
        {"list: leading zeros match the canonical spelling", "S-1-5-032-0545", kNetworkLogon, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto policy = CallerPolicy::parse(c.policy);
        ASSERT_TRUE(policy) << describe(policy.error());
        EXPECT_EQ(policy->admits(c.facts), c.admitted);
    }
}

TEST(Win32CallerPolicy, OnlyAnyAdmitsEveryone) {
    const struct {
        const char* policy;
        bool everyone;
    } cases[] = {{"any", true}, {" any ", true}, {"default", false}, {"", false}, {"S-1-1-0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        const auto policy = CallerPolicy::parse(c.policy);
        ASSERT_TRUE(policy) << describe(policy.error());
        EXPECT_EQ(policy->admits_everyone(), c.everyone);
    }
}

TEST(Win32CallerPolicy, RefusesTextThatIsNotAListOfSids) {
    const std::string with_nul("S-1-5-18\0S-1-5-19", 17);
    const std::string cases[] = {
        "Administrators",
        "BA",                // an SDDL alias, not a SID
        "S-1-5",             // no subauthority
        "S-2-5-18",          // an unknown revision
        "S-1-5-18x",         // trailing text
        "S-1-5-18;BA",       // one bad entry spoils the list
        "any;S-1-5-18",      // "any" is not an entry of a list
        "default,S-1-5-18",  // nor is "default"
        ";",                 // separators alone would admit nobody
        " , ; ",
        with_nul,        // would read as S-1-5-18 alone in C
        "S-1-5-18\xff",  // not UTF-8
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        std::vector<std::string> warnings;
        const auto policy = CallerPolicy::parse(text, &warnings);
        ASSERT_FALSE(policy);
        EXPECT_EQ(policy.error().code, static_cast<std::uint32_t>(ERROR_INVALID_SID));
    }
}

}  // namespace
}  // namespace quorvex::callers
