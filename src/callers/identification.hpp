#pragma once

// The lookup of a connection's caller, run once per connection.

#include "callers/caller.hpp"
#include "callers/caller_policy.hpp"
#include "platform/socket_owner.hpp"

namespace quorvex::callers {

// Looks up the owner of the connection that `peer` opened to `local` and weighs
// it by `policy`. A caller that cannot be identified comes back not allowed
// (unless the policy admits everyone), its description saying why.
Caller identify_caller(const platform::LoopbackEndpoint& local, const platform::LoopbackEndpoint& peer,
                       const CallerPolicy& policy);

}  // namespace quorvex::callers
