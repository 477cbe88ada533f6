#pragma once

// Who is at the other end of a loopback connection, as the kernel knows it, and
// whether the service's policy lets them drive the core. Loopback alone admits
// every local account, service accounts and sandboxes included; the service
// runs the core with elevated rights, so only the accounts of people at the
// machine (and the administrators) may start, stop or read it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorvex::platform {

// What the system tells of a caller's account, as the policy weighs it.
struct CallerFacts {
#ifdef _WIN32
    std::string user_sid;                 // "S-1-5-21-…"
    std::vector<std::string> group_sids;  // enabled groups only: a deny-only group admits nothing
    std::uint32_t integrity_rid = 0;      // SECURITY_MANDATORY_*_RID of the token's label
    bool app_container = false;
#else
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;              // the account's primary group
    std::vector<std::uint32_t> groups;  // its supplementary groups, from the account database
    bool has_login_session = false;     // logind knows a session of this uid
#endif
};

// What the service needs to act as the caller: to open a file with the
// caller's rights (Linux: uid, groups; Windows: an impersonation token).
// Opaque outside platform/.
class CallerCredentials;

// The caller of one connection, looked up once, before its first request.
struct Caller {
    // The same text for every connection of one account, so that bounds per
    // caller count accounts, not connections: "uid 1000", or the user's SID.
    std::string account;
    // The account, and the process where the system tells it, for the audit
    // trail: "uid 1000", or "S-1-5-21-… pid 4242".
    std::string description;
    // The policy lets this caller start, stop and read the core.
    bool allowed = false;
    // Null when the caller could not be identified.
    std::shared_ptr<const CallerCredentials> credentials;
};

// A connection's caller, shared by its requests and the work they start.
using SharedCaller = std::shared_ptr<const Caller>;

// Who may drive the core, fixed at build time.
class CallerPolicy {
public:
    // "default" (or empty): the system's default:
    //   Linux: root, or an account with a login session (logind);
    //   Windows: LocalSystem, Administrators, or an INTERACTIVE token at medium
    //   integrity or above that is not an AppContainer.
    // "any": every local caller.
    // Otherwise entries separated by ';' or ',', any one of which admits:
    //   Linux: "user:NAME", "user:UID", "group:NAME", "group:GID";
    //   Windows: SIDs ("S-1-5-32-544"), of the user or of an enabled group.
    // Linux resolves names now; a name the account database does not know
    // admits nobody, and is told in `warnings`.
    static Result<CallerPolicy> parse(std::string_view text, std::vector<std::string>* warnings = nullptr);

    [[nodiscard]] bool admits(const CallerFacts& facts) const;
    [[nodiscard]] bool admits_everyone() const { return kind_ == Kind::any; }
#ifndef _WIN32
    // What identify_caller must look up for `admits`.
    [[nodiscard]] bool needs_sessions() const { return kind_ == Kind::system_default; }
    [[nodiscard]] bool needs_groups() const { return kind_ == Kind::listed && !gids_.empty(); }
#endif

private:
    enum class Kind { system_default, any, listed };
    Kind kind_ = Kind::system_default;
#ifdef _WIN32
    std::vector<std::string> sids_;
#else
    std::vector<std::uint32_t> uids_;
    std::vector<std::uint32_t> gids_;
#endif
};

// An IPv4 endpoint in host byte order.
struct LoopbackEndpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// Looks up the owner of the connection that `peer` opened to `local` (Linux:
// the socket's owner uid through sock_diag; Windows: the owning process from
// the TCP table, then its token) and weighs it by `policy`. A caller that
// cannot be identified (the connection is gone, the process has ended, the
// lookup failed) comes back not allowed, with its description saying why.
// Blocks only for a round trip to the kernel.
Caller identify_caller(const LoopbackEndpoint& local, const LoopbackEndpoint& peer, const CallerPolicy& policy);

// A caller whom every check admits, for the tests of the layers above and for
// a policy of "any" where the lookup is not needed.
Caller trusted_caller(std::string description);

}  // namespace quorvex::platform
