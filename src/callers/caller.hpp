#pragma once

// The caller of one connection: who is at its other end, the account that its
// connections count as, and whether the policy lets it drive the core. Looked
// up once per connection, before its first byte is read.

#include <memory>
#include <string>

#include "platform/caller_credentials.hpp"

namespace quorvex::callers {

struct Caller {
    // What the bounds per caller count: the same text for every connection of
    // one account, so that they count accounts, not connections nor ids: "uid
    // 1000" (for uid 1000 and each uid of its subordinate ranges), "unlisted
    // uids" (every uid that no account claims), or the user's SID.
    std::string account;
    // Who it is, as the system told it, for the audit trail: "uid 100776", or
    // "S-1-5-21-… pid 4242"; or why it could not be identified.
    std::string description;
    // The policy lets this caller start, stop and read the core.
    bool allowed = false;
    // To act as the caller; null when it could not be identified, or was refused.
    std::shared_ptr<const platform::CallerCredentials> credentials;
};

// A connection's caller, shared by its requests and the work they start. Never
// null from the moment a connection is served.
using SharedCaller = std::shared_ptr<const Caller>;

// Every caller that cannot be identified counts as this one account.
inline constexpr std::string_view kUnknownAccount = "unknown";

// A caller that cannot be identified: `why` says so in its description. Only a
// policy that admits everyone admits it, and nothing is done with its rights.
Caller unidentified_caller(std::string why, bool admitted);

// A caller whom every check admits, with the service's own rights, for the tests
// of the layers above.
Caller trusted_caller(std::string description);

}  // namespace quorvex::callers
