// Who called, on Windows: the process that owns the client's end of a loopback
// connection, from the system's TCP table, and what its token says of its
// account; and the build-time policy that weighs it.

#include "platform/caller.hpp"

#include "platform/win32/caller_token.hpp"

#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/text_encoding.hpp"

namespace quorvex::platform {

// What the service needs to act as a caller: an impersonation token of the
// caller's own, duplicated from its process's token, so that the process may end
// without taking the rights away mid-open.
class CallerCredentials {
public:
    explicit CallerCredentials(NativeHandle token) : token_(std::move(token)) {}
    [[nodiscard]] HANDLE token() const { return token_.get(); }

private:
    NativeHandle token_;
};

namespace win32 {

std::shared_ptr<const CallerCredentials> credentials_holding(NativeHandle impersonation_token) {
    return std::make_shared<const CallerCredentials>(std::move(impersonation_token));
}

HANDLE impersonation_token(const CallerCredentials& credentials) { return credentials.token(); }

Result<NativeHandle> impersonation_copy(HANDLE token) {
    HANDLE copy = nullptr;
    if (!DuplicateTokenEx(token, TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr, SecurityImpersonation, TokenImpersonation,
                          &copy)) {
        return last_os_error();
    }
    return NativeHandle(copy);
}

std::optional<DWORD> owner_of_client_end(std::span<const MIB_TCPROW_OWNER_PID> rows, const LoopbackEndpoint& local,
                                         const LoopbackEndpoint& peer) {
    // Addresses and ports are in network order; a port fills the low 16 bits of
    // its DWORD only.
    const auto port = [](DWORD field) { return static_cast<std::uint16_t>(field & 0xFFFF); };
    std::optional<DWORD> owner;
    for (const MIB_TCPROW_OWNER_PID& row : rows) {
        if (row.dwLocalAddr != htonl(peer.address) || port(row.dwLocalPort) != htons(peer.port) ||
            row.dwRemoteAddr != htonl(local.address) || port(row.dwRemotePort) != htons(local.port)) {
            continue;
        }
        // A closed connection of the same four values may linger, owned by
        // nobody, beside the live one.
        if (row.dwOwningPid != 0) return row.dwOwningPid;
        owner = 0;
    }
    return owner;
}

}  // namespace win32

namespace {

constexpr std::string_view kLocalSystem = "S-1-5-18";
constexpr std::string_view kAdministrators = "S-1-5-32-544";
constexpr std::string_view kInteractive = "S-1-5-4";
constexpr std::uint32_t kMediumIntegrity = SECURITY_MANDATORY_MEDIUM_RID;

// The TCP table grows with the machine's connections; past this, the lookup
// gives up rather than hold more (about 700,000 connections).
constexpr DWORD kMaxTcpTableBytes = 16 * 1024 * 1024;
// The table may grow between asking its size and reading it; so many tries, then
// the lookup fails.
constexpr int kTcpTableAttempts = 4;
// A token's groups are bounded by the system (a few thousand SIDs at most).
constexpr DWORD kMaxTokenInformationBytes = 256 * 1024;

// Frees what the SID conversions allocate.
class LocalMemory {
public:
    explicit LocalMemory(void* memory) : memory_(memory) {}
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (memory_ != nullptr) LocalFree(memory_);
    }

private:
    void* memory_;
};

Result<std::string> sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return last_os_error();
    const LocalMemory owned(text);
    return win32::to_utf8(text);
}

// The SID that `text` spells, spelt as the system spells it, so that policy
// entries compare exactly with the SIDs read from tokens.
Result<std::string> canonical_sid(std::string_view text) {
    // SIDs only: the two-letter SDDL aliases ("BA", "SY") are not the same set on
    // every version of the system, and a build-time list means one thing.
    if (text.size() < 2 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') return OsError{ERROR_INVALID_SID};
    const auto wide = win32::to_utf16(text);
    if (!wide) return OsError{ERROR_INVALID_SID};
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(wide->c_str(), &sid)) return OsError{ERROR_INVALID_SID};
    const LocalMemory owned(sid);
    return sid_text(sid);
}

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// One class of information about a token, in a buffer aligned for the
// structure that it holds.
Result<std::vector<std::uint64_t>> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    std::vector<std::uint64_t> buffer(64);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
        DWORD needed = 0;
        if (GetTokenInformation(token, kind, buffer.data(), size, &needed)) return buffer;
        const DWORD error = GetLastError();
        if ((error != ERROR_INSUFFICIENT_BUFFER && error != ERROR_BAD_LENGTH) || needed <= size ||
            needed > kMaxTokenInformationBytes) {
            return OsError{error};
        }
        buffer.resize((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    }
    return OsError{ERROR_INSUFFICIENT_BUFFER};
}

}  // namespace

namespace win32 {

// A group for deny only grants nothing, so it is left out of the enabled groups.
Result<CallerFacts> facts_of_token(HANDLE token) {
    CallerFacts facts;

    const auto user = token_information(token, TokenUser);
    if (!user) return user.error();
    auto user_sid = sid_text(reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid);
    if (!user_sid) return user_sid.error();
    facts.user_sid = std::move(*user_sid);

    const auto groups = token_information(token, TokenGroups);
    if (!groups) return groups.error();
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
    const std::size_t room =
        (groups->size() * sizeof(std::uint64_t) - offsetof(TOKEN_GROUPS, Groups)) / sizeof(SID_AND_ATTRIBUTES);
    if (list->GroupCount > room) return OsError{ERROR_INVALID_DATA};
    const std::span<const SID_AND_ATTRIBUTES> entries(list->Groups, list->GroupCount);
    for (const SID_AND_ATTRIBUTES& group : entries) {
        if ((group.Attributes & SE_GROUP_ENABLED) == 0 || (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0)
            continue;
        auto text = sid_text(group.Sid);
        if (!text) return text.error();
        facts.group_sids.push_back(std::move(*text));
    }

    const auto label = token_information(token, TokenIntegrityLevel);
    if (!label) return label.error();
    PSID level = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label->data())->Label.Sid;
    const UCHAR count = *GetSidSubAuthorityCount(level);
    facts.integrity_rid = count == 0 ? 0 : *GetSidSubAuthority(level, count - 1U);

    const auto container = token_information(token, TokenIsAppContainer);
    if (!container) return container.error();
    facts.app_container = *reinterpret_cast<const DWORD*>(container->data()) != 0;
    return facts;
}

}  // namespace win32

namespace {

// The system's table of IPv4 connections with their owning processes.
Result<std::vector<DWORD>> tcp_table() {
    DWORD size = 16 * 1024;
    for (int attempt = 0; attempt < kTcpTableAttempts; ++attempt) {
        std::vector<DWORD> buffer((size + sizeof(DWORD) - 1) / sizeof(DWORD));
        DWORD given = static_cast<DWORD>(buffer.size() * sizeof(DWORD));
        const DWORD error =
            GetExtendedTcpTable(buffer.data(), &given, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (error == NO_ERROR) {
            const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
            const std::size_t room = (buffer.size() * sizeof(DWORD) - offsetof(MIB_TCPTABLE_OWNER_PID, table)) /
                                     sizeof(MIB_TCPROW_OWNER_PID);
            if (table->dwNumEntries > room) return OsError{ERROR_INVALID_DATA};
            return buffer;
        }
        if (error != ERROR_INSUFFICIENT_BUFFER) return OsError{error};
        if (given > kMaxTcpTableBytes) return OsError{ERROR_INSUFFICIENT_BUFFER};
        // Connections opened since the answer make it too small again: a little more.
        size = std::min<DWORD>(given + given / 8 + 1024, kMaxTcpTableBytes);
    }
    return OsError{ERROR_INSUFFICIENT_BUFFER};
}

std::span<const MIB_TCPROW_OWNER_PID> rows_of(const std::vector<DWORD>& table) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    return {rows->table, rows->dwNumEntries};
}

// The owner of the client's end, as the table tells it now.
Result<std::optional<DWORD>> connection_owner(const LoopbackEndpoint& local, const LoopbackEndpoint& peer) {
    const auto table = tcp_table();
    if (!table) return table.error();
    return win32::owner_of_client_end(rows_of(*table), local, peer);
}

std::string endpoint_text(const LoopbackEndpoint& endpoint) {
    return std::to_string(endpoint.address >> 24) + "." + std::to_string((endpoint.address >> 16) & 0xFF) + "." +
           std::to_string((endpoint.address >> 8) & 0xFF) + "." + std::to_string(endpoint.address & 0xFF) + ":" +
           std::to_string(endpoint.port);
}

Caller look_up(const LoopbackEndpoint& local, const LoopbackEndpoint& peer, const CallerPolicy& policy) {
    Caller caller;
    // A policy of "any" admits a caller that cannot be identified, as the service
    // did before it asked; nothing is done with a caller's rights without credentials.
    caller.allowed = policy.admits_everyone();
    // Every caller that cannot be named counts as one account, as on Linux.
    caller.account = "unknown";
    const auto unknown = [&](std::string why) {
        caller.description = "unidentified caller (" + std::move(why) + ")";
        return caller;
    };
    const std::string connection = "the connection from " + endpoint_text(peer);

    const auto owner = connection_owner(local, peer);
    if (!owner) return unknown("the TCP table: " + describe(owner.error()));
    if (!owner->has_value()) return unknown(connection + " is not in the TCP table");
    const DWORD pid = **owner;
    if (pid == 0) return unknown("no process owns " + connection);
    const std::string pid_text = "pid " + std::to_string(pid);

    NativeHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return unknown(pid_text + ": " + describe(last_os_error()));
    // The system reuses a pid only once every handle to its process is closed:
    // with this one open, a second look at the table proves that the process we
    // hold, not a newcomer under the same pid, owns the connection.
    const auto again = connection_owner(local, peer);
    if (!again) return unknown("the TCP table: " + describe(again.error()));
    if (*again != std::optional<DWORD>(pid)) return unknown(pid_text + " no longer owns " + connection);

    HANDLE raw_token = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE, &raw_token)) {
        return unknown(pid_text + ": its token: " + describe(last_os_error()));
    }
    const NativeHandle token(raw_token);
    auto facts = win32::facts_of_token(token.get());
    if (!facts) return unknown(pid_text + ": its token: " + describe(facts.error()));

    caller.account = facts->user_sid;
    caller.description = facts->user_sid + " " + pid_text;
    caller.allowed = policy.admits(*facts);
    // A refused caller's token is not kept: nothing is ever done as them.
    if (!caller.allowed) return caller;
    auto copy = win32::impersonation_copy(token.get());
    if (!copy) {
        caller.allowed = policy.admits_everyone();
        caller.description += ": its token: " + describe(copy.error());
        return caller;
    }
    caller.credentials = win32::credentials_holding(std::move(*copy));
    return caller;
}

}  // namespace

Result<CallerPolicy> CallerPolicy::parse(std::string_view text, std::vector<std::string>* /*warnings*/) {
    CallerPolicy policy;
    text = trim(text);
    if (text.empty() || text == "default") return policy;
    if (text == "any") {
        policy.kind_ = Kind::any;
        return policy;
    }
    policy.kind_ = Kind::listed;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of(";,");
        const std::string_view entry = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (entry.empty()) continue;
        auto sid = canonical_sid(entry);
        if (!sid) return sid.error();
        policy.sids_.push_back(std::move(*sid));
    }
    // Separators alone would admit nobody at all; that is never what was meant.
    if (policy.sids_.empty()) return OsError{ERROR_INVALID_SID};
    return policy;
}

bool CallerPolicy::admits(const CallerFacts& facts) const {
    const auto has_group = [&](std::string_view sid) {
        return std::find(facts.group_sids.begin(), facts.group_sids.end(), sid) != facts.group_sids.end();
    };
    switch (kind_) {
        case Kind::any: return true;
        case Kind::system_default:
            // INTERACTIVE is in the token of whoever signed in at the machine (or
            // over Remote Desktop); below medium integrity, or in an AppContainer,
            // it is a sandbox of that user, which must not reach the core.
            return facts.user_sid == kLocalSystem || has_group(kAdministrators) ||
                   (has_group(kInteractive) && facts.integrity_rid >= kMediumIntegrity && !facts.app_container);
        case Kind::listed:
            return std::any_of(sids_.begin(), sids_.end(),
                               [&](const std::string& sid) { return sid == facts.user_sid || has_group(sid); });
    }
    return false;
}

Caller identify_caller(const LoopbackEndpoint& local, const LoopbackEndpoint& peer, const CallerPolicy& policy) {
    try {
        return look_up(local, peer, policy);
    } catch (const std::exception& error) {  // out of memory for a table or a SID
        Caller caller;
        caller.account = "unknown";
        caller.allowed = policy.admits_everyone();
        caller.description = std::string("unidentified caller (") + error.what() + ")";
        return caller;
    }
}

Caller trusted_caller(std::string description) {
    Caller caller;
    caller.account = description;
    caller.description = std::move(description);
    caller.allowed = true;
    // The service's own rights: an open as this caller is the service's own open.
    HANDLE own = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &own)) {
        const NativeHandle token(own);
        if (auto copy = win32::impersonation_copy(token.get())) {
            caller.credentials = win32::credentials_holding(std::move(*copy));
        }
    }
    return caller;
}

}  // namespace quorvex::platform
