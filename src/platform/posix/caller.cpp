#include "platform/caller.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "platform/native_handle.hpp"
#include "platform/posix/caller_credentials.hpp"

namespace quorvex::platform {

namespace {

// A lookup the kernel answers at once; the deadline only keeps a wedged
// netlink socket from holding a connection's thread.
constexpr int kDiagReplyTimeoutMs = 1000;
// The account database's answers for one name or id; glibc asks for growth
// with ERANGE, up to this.
constexpr std::size_t kMaxAccountRecord = std::size_t{1} << 20;
// Supplementary groups of one account, as NGROUPS_MAX allows.
constexpr int kMaxGroups = 65536;

// One netlink socket per thread that serves connections, kept for the next
// lookup: opening one per connection would double the lookup's system calls.
// One that could not be opened (no descriptor free) is tried again at the next
// lookup, or the thread would refuse every caller from then on.
int diag_socket() {
    thread_local NativeHandle socket;
    if (!socket) socket.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    return socket.get();
}

struct SocketOwner {
    std::uint32_t uid = 0;
};

// The owner of the TCP socket whose own end is `source` and whose other end is
// `destination`, by that exact 4-tuple.
Result<SocketOwner> socket_owner(const LoopbackEndpoint& source, const LoopbackEndpoint& destination) {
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
    if (::sendto(socket, &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0)
        return last_os_error();

    // A reply of one message, or an error; anything that does not answer this
    // request (an earlier lookup's late reply) is skipped.
    alignas(nlmsghdr) std::array<char, 8192> reply{};
    for (;;) {
        pollfd ready{socket, POLLIN, 0};
        const int polled = ::poll(&ready, 1, kDiagReplyTimeoutMs);
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return last_os_error();
        if (polled == 0) return OsError{ETIMEDOUT};
        const ssize_t length = ::recv(socket, reply.data(), reply.size(), 0);
        if (length < 0 && errno == EINTR) continue;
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
            return SocketOwner{found->idiag_uid};
        }
    }
}

bool parse_id(std::string_view text, std::uint32_t& id) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    return error == std::errc{} && end == text.data() + text.size();
}

// Runs one of the account database's reentrant lookups (getpwnam_r and its
// kin), growing `buffer` while the database asks for more room. The entry
// found, or null; its strings point into `buffer`.
template <class Entry, class Lookup>
Entry* find_entry(Entry& entry, std::string& buffer, Lookup lookup) {
    buffer.resize(1024);
    for (;;) {
        Entry* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kMaxAccountRecord) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return error == 0 ? found : nullptr;
    }
}

std::optional<std::uint32_t> user_id(std::string_view name) {
    std::uint32_t id = 0;
    if (parse_id(name, id)) return id;
    const std::string key(name);
    std::string buffer;
    passwd entry{};
    if (find_entry(entry, buffer, [&](passwd* e, char* b, std::size_t n, passwd** f) {
            return ::getpwnam_r(key.c_str(), e, b, n, f);
        }) == nullptr)
        return std::nullopt;
    return entry.pw_uid;
}

std::optional<std::uint32_t> group_id(std::string_view name) {
    std::uint32_t id = 0;
    if (parse_id(name, id)) return id;
    const std::string key(name);
    std::string buffer;
    group entry{};
    if (find_entry(entry, buffer, [&](group* e, char* b, std::size_t n, group** f) {
            return ::getgrnam_r(key.c_str(), e, b, n, f);
        }) == nullptr)
        return std::nullopt;
    return entry.gr_gid;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

// The groups of the account, not of the process that holds the socket: the
// kernel tells only the socket's uid.
bool account_groups(std::uint32_t uid, AccountGroups& groups) {
    std::string buffer;
    passwd entry{};
    if (find_entry(entry, buffer, [uid](passwd* e, char* b, std::size_t n, passwd** f) {
            return ::getpwuid_r(uid, e, b, n, f);
        }) == nullptr)
        return false;
    groups.gid = entry.pw_gid;
    int count = 32;
    std::vector<gid_t> found_groups(static_cast<std::size_t>(count));
    while (::getgrouplist(entry.pw_name, entry.pw_gid, found_groups.data(), &count) < 0) {
        if (count <= static_cast<int>(found_groups.size()) || count > kMaxGroups) return false;
        found_groups.resize(static_cast<std::size_t>(count));
    }
    found_groups.resize(static_cast<std::size_t>(count));
    groups.supplementary.assign(found_groups.begin(), found_groups.end());
    return true;
}

Result<CallerPolicy> CallerPolicy::parse(std::string_view text, std::vector<std::string>* warnings) {
    CallerPolicy policy;
    text = trimmed(text);
    if (text.empty() || text == "default") return policy;
    if (text == "any") {
        policy.kind_ = Kind::any;
        return policy;
    }
    policy.kind_ = Kind::listed;
    while (!text.empty()) {
        const auto separator = text.find_first_of(";,");
        const std::string_view entry = trimmed(text.substr(0, separator));
        text = separator == std::string_view::npos ? std::string_view{} : text.substr(separator + 1);
        if (entry.empty()) continue;
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos) return OsError{EINVAL};
        const std::string_view kind = entry.substr(0, colon);
        const std::string_view name = entry.substr(colon + 1);
        if (name.empty()) return OsError{EINVAL};
        std::optional<std::uint32_t> id;
        if (kind == "user") {
            id = user_id(name);
            if (id) policy.uids_.push_back(*id);
        } else if (kind == "group") {
            id = group_id(name);
            if (id) policy.gids_.push_back(*id);
        } else {
            return OsError{EINVAL};
        }
        if (!id && warnings != nullptr) warnings->push_back("no such " + std::string(kind) + ": " + std::string(name));
    }
    return policy;
}

bool CallerPolicy::admits(const CallerFacts& facts) const {
    switch (kind_) {
        case Kind::any: return true;
        case Kind::system_default: return facts.uid == 0 || facts.has_login_session;
        case Kind::listed: break;
    }
    if (std::find(uids_.begin(), uids_.end(), facts.uid) != uids_.end()) return true;
    const auto in_list = [this](std::uint32_t gid) {
        return std::find(gids_.begin(), gids_.end(), gid) != gids_.end();
    };
    return in_list(facts.gid) || std::any_of(facts.groups.begin(), facts.groups.end(), in_list);
}

Caller identify_caller(const LoopbackEndpoint& local, const LoopbackEndpoint& peer, const CallerPolicy& policy) {
    Caller caller;
    // The client's own socket: its end is the peer, its other end this service.
    const auto owner = socket_owner(peer, local);
    if (!owner) {
        caller.account = "unknown";
        caller.description = "unidentified caller (" + describe(owner.error()) + ")";
        caller.allowed = policy.admits_everyone();
        return caller;
    }
    CallerFacts facts;
    facts.uid = owner->uid;
    caller.account = "uid " + std::to_string(facts.uid);
    caller.description = caller.account;
    caller.credentials = std::make_shared<CallerCredentials>(CallerCredentials{facts.uid});
    // Only what the policy weighs is looked up: a connection costs one round
    // trip to the kernel, plus logind's file for the default policy.
    if (policy.needs_groups()) {
        AccountGroups groups;
        // Without its groups an account is still itself: only group entries of
        // a list cannot admit it.
        if (account_groups(facts.uid, groups)) {
            facts.gid = groups.gid;
            facts.groups = std::move(groups.supplementary);
        } else {
            facts.gid = static_cast<std::uint32_t>(-1);
        }
    }
    if (policy.needs_sessions() && facts.uid != 0)
        facts.has_login_session = ::sd_uid_get_sessions(facts.uid, 0, nullptr) > 0;
    caller.allowed = policy.admits(facts);
    return caller;
}

Caller trusted_caller(std::string description) {
    Caller caller;
    caller.account = description;
    caller.description = std::move(description);
    caller.allowed = true;
    caller.credentials =
        std::make_shared<CallerCredentials>(CallerCredentials{static_cast<std::uint32_t>(::geteuid())});
    return caller;
}

}  // namespace quorvex::platform
