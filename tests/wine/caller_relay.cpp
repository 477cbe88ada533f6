// A loopback relay that runs under Wine, so that the service's callers in the
// Wine tests are Wine processes. Wine's TCP table names a socket's owner only
// among Wine processes (it looks for the socket in each one's descriptors);
// a Linux client such as curl is owned by nobody there, and the default caller
// policy turns it away. The driver's clients connect here instead, and each
// connection is passed on, byte for byte and half-close for half-close, over a
// connection of this process's own: the caller the service sees is this
// process, with the token every Wine process has.
//
//   caller-relay.exe LISTEN_PORT SERVICE_PORT LIFETIME_SECONDS
//
// Prints "listening" once it accepts. It ends by itself after LIFETIME_SECONDS,
// so that it never outlives a test that failed to end it.

#include <winsock2.h>  // before windows.h, as Winsock requires

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// A connection that sends nothing for this long is dropped: the service's own
// idle deadline is shorter, so this only ends what the service already ended.
constexpr DWORD kIdleMilliseconds = 120 * 1000;

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

void set_idle_deadline(SOCKET s) {
    const DWORD timeout = kIdleMilliseconds;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
}

// Copies `from` to `to` until `from` ends, then passes the end on as a half-close.
void pump(SOCKET from, SOCKET to) {
    char buffer[16384];
    for (;;) {
        const int received = recv(from, buffer, sizeof buffer, 0);
        if (received <= 0) break;
        for (int sent = 0; sent < received;) {
            const int n = send(to, buffer + sent, received - sent, 0);
            if (n <= 0) {
                shutdown(from, SD_RECEIVE);
                shutdown(to, SD_SEND);
                return;
            }
            sent += n;
        }
    }
    shutdown(to, SD_SEND);
}

void relay(SOCKET client, unsigned short service_port) {
    SOCKET service = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in address = loopback(service_port);
    if (service == INVALID_SOCKET ||
        connect(service, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        if (service != INVALID_SOCKET) closesocket(service);
        closesocket(client);
        return;
    }
    // Wine keeps a socket's descriptor in the wineserver until the process first
    // asks for it; only then can the service's lookup find it among this
    // process's descriptors. Ask at once, before the service looks: the service
    // looks as soon as it accepts, and now and then (about 1 connection in 100
    // here) it looks first, and the caller is nobody. (Asking while the connect
    // is under way does not help: the descriptor is only kept once it is done.)
    u_long pending = 0;
    ioctlsocket(service, FIONREAD, &pending);
    set_idle_deadline(client);
    set_idle_deadline(service);
    std::thread back(pump, service, client);
    pump(client, service);
    back.join();
    closesocket(service);
    closesocket(client);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: caller-relay LISTEN_PORT SERVICE_PORT LIFETIME_SECONDS\n");
        return 2;
    }
    const auto listen_port = static_cast<unsigned short>(std::atoi(argv[1]));
    const auto service_port = static_cast<unsigned short>(std::atoi(argv[2]));
    const DWORD lifetime_ms = static_cast<DWORD>(std::atoi(argv[3])) * 1000;

    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const sockaddr_in address = loopback(listen_port);
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR ||
        listen(listener, SOMAXCONN) == SOCKET_ERROR) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: error %d\n", listen_port, WSAGetLastError());
        return 1;
    }
    std::thread([lifetime_ms] {
        Sleep(lifetime_ms);
        ExitProcess(0);
    }).detach();
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        SOCKET client = accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        std::thread(relay, client, service_port).detach();
    }
}
