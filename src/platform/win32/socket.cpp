#include "platform/socket.hpp"

#include <winsock2.h>  // before windows.h, as Winsock requires

#include <windows.h>

#include <utility>

namespace quorvex::platform {

namespace {

// Winsock must be initialised once per process before the first socket call;
// the initialisation stays for the life of the process.
Result<void> start_winsock() {
    static const int startup_error = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (startup_error != 0) return OsError{static_cast<std::uint32_t>(startup_error)};
    return {};
}

OsError last_socket_error() { return OsError{static_cast<std::uint32_t>(WSAGetLastError())}; }

struct SocketCloser {
    SOCKET socket = INVALID_SOCKET;
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;
    explicit SocketCloser(SOCKET s) : socket(s) {}
    ~SocketCloser() {
        if (socket != INVALID_SOCKET) closesocket(socket);
    }
    SOCKET release() { return std::exchange(socket, INVALID_SOCKET); }
};

}  // namespace

Result<NativeSocket> open_listener(std::uint32_t address, std::uint16_t port, int backlog) {
    if (auto started = start_winsock(); !started) return started.error();

    SOCKET raw =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    bool inheritable = false;
    if (raw == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Systems that predate the flag refuse it; clear the inherit bit by hand.
        raw = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        inheritable = true;
    }
    if (raw == INVALID_SOCKET) return last_socket_error();
    SocketCloser listener(raw);
    if (inheritable) {
        if (auto cleared = make_non_inheritable(raw); !cleared) return cleared.error();
    }

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    local.sin_port = htons(port);
    if (bind(raw, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
        return last_socket_error();
    }
    if (listen(raw, backlog) == SOCKET_ERROR) return last_socket_error();
    u_long non_blocking = 1;
    if (ioctlsocket(raw, FIONBIO, &non_blocking) == SOCKET_ERROR) return last_socket_error();
    return Result<NativeSocket>(boost::system::in_place_value, listener.release());
}

Result<void> make_non_inheritable(NativeSocket socket) {
    // A socket is a kernel handle, and its inheritance is a handle attribute.
    auto* handle = reinterpret_cast<HANDLE>(socket);  // NOLINT(performance-no-int-to-ptr)
    if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) {
        return last_os_error();
    }
    return {};
}

}  // namespace quorvex::platform
