// The owner of a loopback connection's client end on Linux: one sock_diag
// request for the connection's exact four values, answered by the kernel within
// the send, so the thread that asks never waits.

#include "platform/socket_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/native_handle.hpp"
#include "platform/posix/caller_credentials.hpp"

namespace quorvex::platform {

namespace {

// One netlink socket per thread that serves connections, kept for the next
// lookup: opening one per connection would double the lookup's system calls.
// One that could not be opened (no descriptor free) is tried again at the next
// lookup, or the thread would refuse every caller from then on. Non-blocking:
// the kernel queues its reply before sendto returns, so an empty queue after
// the send means a reply that will not come, never one to wait for.
int diag_socket() {
    thread_local NativeHandle socket;
    if (!socket) socket.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    return socket.get();
}

// The uid of the TCP socket whose own end is `source` and whose other end is
// `destination`, by that exact 4-tuple.
Result<std::uint32_t> owner_uid(const LoopbackEndpoint& source, const LoopbackEndpoint& destination) {
    const int socket = diag_socket();
    if (socket < 0) return last_os_error();

    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No NLM_F_DUMP: the kernel looks up the one socket with this 4-tuple.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    thread_local std::uint32_t sequence = 0;
    request.header.nlmsg_seq = ++sequence;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0U;
    request.body.id.idiag_sport = htons(source.port);
    request.body.id.idiag_dport = htons(destination.port);
    request.body.id.idiag_src[0] = htonl(source.address);
    request.body.id.idiag_dst[0] = htonl(destination.address);
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        if (::sendto(socket, &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel),
                     sizeof(kernel)) >= 0)
            break;
        if (errno != EINTR) return last_os_error();
    }

    // A reply of one message, or an error; anything that does not answer this
    // request (an earlier lookup's late reply) is skipped.
    alignas(nlmsghdr) std::array<char, 8192> reply{};
    for (;;) {
        const ssize_t length = ::recv(socket, reply.data(), reply.size(), MSG_DONTWAIT);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return OsError{ETIMEDOUT};
        if (length < 0) return last_os_error();
        auto remaining = static_cast<unsigned>(length);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(message, remaining);
             message = NLMSG_NEXT(message, remaining)) {
            if (message->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return OsError{EPROTO};
                return OsError{static_cast<std::uint32_t>(error->error < 0 ? -error->error : EPROTO)};
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return OsError{EPROTO};
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            // A socket that its process has closed lives on for a while as a
            // kernel-only socket, which the kernel reports with uid 0 and no
            // inode: its owner is unknown, not root.
            if (found->idiag_inode == 0) return OsError{ENOTCONN};
            return Result<std::uint32_t>(boost::system::in_place_value, found->idiag_uid);
        }
    }
}

}  // namespace

boost::system::result<SocketOwner, UnknownOwner> socket_owner(const LoopbackEndpoint& local,
                                                              const LoopbackEndpoint& peer) {
    // The client's own socket: its end is the peer, its other end this service.
    const auto uid = owner_uid(peer, local);
    if (!uid) return UnknownOwner{describe(uid.error())};
    SocketOwner owner;
    owner.uid = *uid;
    owner.credentials = std::make_shared<const CallerCredentials>(CallerCredentials{*uid});
    return owner;
}

std::shared_ptr<const CallerCredentials> own_credentials() {
    return std::make_shared<const CallerCredentials>(CallerCredentials{static_cast<std::uint32_t>(::geteuid())});
}

}  // namespace quorvex::platform
