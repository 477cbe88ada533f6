// The lookup of a connection's caller: the socket's owner, then what the policy
// weighs of it.

#include "callers/identification.hpp"

#include <string>

namespace quorvex::callers {

Caller identify_caller(const platform::LoopbackEndpoint& local, const platform::LoopbackEndpoint& peer,
                       const CallerPolicy& policy) {
    auto owner = platform::socket_owner(local, peer);
    if (!owner) return unidentified_caller(owner.error().why, policy.admits_everyone());
    Caller caller;
#ifdef _WIN32
    caller.account = owner->token.user_sid;
    caller.description = owner->token.user_sid + " pid " + std::to_string(owner->pid);
    caller.allowed = policy.admits(owner->token);
#else
    platform::AccountFacts facts;
    facts.uid = owner->uid;
    caller.account = "uid " + std::to_string(facts.uid);
    caller.description = caller.account;
    if (policy.needs_groups()) {
        // Without its groups an account is still itself: only group entries of
        // a list cannot admit it.
        platform::AccountGroups groups;
        if (platform::account_groups(facts.uid, groups)) {
            facts.gid = groups.gid;
            facts.groups = std::move(groups.supplementary);
        } else {
            facts.gid = static_cast<std::uint32_t>(-1);
        }
    }
    if (policy.needs_sessions() && facts.uid != 0) facts.has_local_session = platform::has_local_session(facts.uid);
    caller.allowed = policy.admits(facts);
#endif
    // A refused caller's rights are not kept: nothing is ever done as them.
    if (caller.allowed) caller.credentials = std::move(owner->credentials);
    return caller;
}

}  // namespace quorvex::callers
