#pragma once

// Sockets that a child process can never inherit.

#include <cstdint>

#include "platform/result.hpp"

namespace quorvex::platform {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Creates a non-inheritable IPv4 stream socket, binds it to `address`:`port`
// (host byte order) without any address-reuse option, listens with `backlog` and
// switches it to non-blocking mode. On failure nothing is left open.
Result<NativeSocket> open_listener(std::uint32_t address, std::uint16_t port, int backlog);

// Marks an accepted socket so that no child process inherits it.
Result<void> make_non_inheritable(NativeSocket socket);

}  // namespace quorvex::platform
