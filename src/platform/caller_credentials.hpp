#pragma once

// What the service needs to act as a caller: to open a file with the caller's
// rights (Linux: its uid, with the account's groups; Windows: an impersonation
// token of its own). Opaque outside platform/.

#include <memory>

namespace quorvex::platform {

class CallerCredentials;

// The service's own rights: an open with them is the service's own open.
std::shared_ptr<const CallerCredentials> own_credentials();

}  // namespace quorvex::platform
