#pragma once

// What the service needs to open a file as a caller would. The kernel tells
// only the uid of a connection's socket; the account's groups come from the
// account database, looked up where they are needed (off the threads that
// serve connections, since the database may be remote).

#include <cstdint>
#include <vector>

namespace quorvex::platform {

class CallerCredentials {
public:
    std::uint32_t uid = 0;
};

struct AccountGroups {
    std::uint32_t gid = 0;  // the primary group
    std::vector<std::uint32_t> supplementary;
};

// The account's groups; false when the database has no entry for `uid`.
bool account_groups(std::uint32_t uid, AccountGroups& groups);

}  // namespace quorvex::platform
