#pragma once

// What the service needs to open a file as a caller would. The kernel tells
// only the uid of a connection's socket; the account's groups come from the
// account database, looked up where they are needed (off the threads that
// serve connections, since the database may be remote).

#include <cstdint>

#include "platform/caller_credentials.hpp"

namespace quorvex::platform {

class CallerCredentials {
public:
    std::uint32_t uid = 0;
};

}  // namespace quorvex::platform
