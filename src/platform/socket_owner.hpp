#pragma once

// Who owns the client's end of a loopback connection, as the system tells it:
// on Linux the socket's uid (sock_diag, one request for the connection's exact
// four values); on Windows the process in the TCP table and its token. Every
// answer comes from the kernel at once, so the lookup may run on a thread that
// serves connections.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/result.hpp>

#include "platform/account_facts.hpp"
#include "platform/caller_credentials.hpp"

namespace quorvex::platform {

// An IPv4 endpoint in host byte order.
struct LoopbackEndpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

struct SocketOwner {
    // Linux: the socket's uid, as the kernel tells it (0 on Windows).
    std::uint32_t uid = 0;
    // Windows: the process that owns the client's end, and what its token says
    // (0 and empty on Linux, where the kernel tells of no process).
    std::uint32_t pid = 0;
    TokenFacts token;
    // To act as the owner later: its uid, or a copy of its token.
    std::shared_ptr<const CallerCredentials> credentials;
};

// Why the owner could not be named: the connection is gone, the process has
// ended, a lookup failed. Text for the audit trail.
struct UnknownOwner {
    std::string why;
};

// The owner of the connection that `peer` opened to `local`.
boost::system::result<SocketOwner, UnknownOwner> socket_owner(const LoopbackEndpoint& local,
                                                              const LoopbackEndpoint& peer);

}  // namespace quorvex::platform
