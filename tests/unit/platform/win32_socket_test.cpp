// The listener socket on Windows: never inherited by a core, and its port its own.

#include <gtest/gtest.h>
#include <winsock2.h>  // before windows.h, as Winsock requires

#include <windows.h>

#include <cstdint>

#include "platform/os_error.hpp"
#include "platform/socket.hpp"

namespace quorvex::platform {
namespace {

TEST(Win32Socket, ListenerIsNotInheritableAndHoldsItsPort) {
    auto listener = open_listener(INADDR_LOOPBACK, 0, 128);
    ASSERT_TRUE(listener) << describe(listener.error());
    const auto socket = static_cast<SOCKET>(*listener);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));  // NOLINT(performance-no-int-to-ptr)
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    sockaddr_in bound{};
    int length = sizeof bound;
    ASSERT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    auto second = open_listener(INADDR_LOOPBACK, ntohs(bound.sin_port), 128);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, static_cast<std::uint32_t>(WSAEADDRINUSE));
    closesocket(socket);
}

}  // namespace
}  // namespace quorvex::platform
