#include "platform/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/native_handle.hpp"

namespace quorvex::platform {

Result<NativeSocket> open_listener(std::uint32_t address, std::uint16_t port, int backlog) {
    // Close-on-exec from the first instant: a core started by another thread at
    // the same moment must never receive the listener.
    NativeHandle socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!socket) return last_os_error();

    // Linux refuses to bind a port that connections this service closed still hold
    // in TIME_WAIT, so without this a restarted service could not listen for a
    // minute. It does not let a second listener share the port (unlike the option
    // of the same name on Windows, which the Windows build therefore never sets).
    const int reuse = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) return last_os_error();

    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    endpoint.sin_addr.s_addr = htonl(address);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
        return last_os_error();
    }
    if (::listen(socket.get(), backlog) != 0) return last_os_error();
    // An int converts to OsError as well, so the value is named explicitly.
    return Result<NativeSocket>(boost::system::in_place_value, socket.release());
}

Result<void> make_non_inheritable(NativeSocket socket) {
    const int flags = ::fcntl(socket, F_GETFD);
    if (flags == -1) return last_os_error();
    if ((flags & FD_CLOEXEC) != 0) return {};
    if (::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) == -1) return last_os_error();
    return {};
}

}  // namespace quorvex::platform
