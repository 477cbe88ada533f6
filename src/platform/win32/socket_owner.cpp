// The owner of a loopback connection's client end on Windows: the process that
// the system's TCP table names, proved still to own it, and its token.

#include "platform/socket_owner.hpp"

#include "platform/win32/caller_token.hpp"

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

// The TCP table grows with the machine's connections; past this, the lookup
// gives up rather than hold more (about 700,000 connections).
constexpr DWORD kMaxTcpTableBytes = 16 * 1024 * 1024;
// The table may grow between asking its size and reading it; so many tries, then
// the lookup fails.
constexpr int kTcpTableAttempts = 4;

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

boost::system::result<SocketOwner, UnknownOwner> look_up(const LoopbackEndpoint& local, const LoopbackEndpoint& peer) {
    const auto unknown = [](std::string why) { return UnknownOwner{std::move(why)}; };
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
    // The copy that the service may act with; the callers layer lets it go at
    // once when the policy refuses the owner.
    auto copy = win32::impersonation_copy(token.get());
    if (!copy) return unknown(facts->user_sid + " " + pid_text + ": its token: " + describe(copy.error()));
    SocketOwner found;
    found.pid = pid;
    found.token = std::move(*facts);
    found.credentials = win32::credentials_holding(std::move(*copy));
    return found;
}

}  // namespace

boost::system::result<SocketOwner, UnknownOwner> socket_owner(const LoopbackEndpoint& local,
                                                              const LoopbackEndpoint& peer) {
    try {
        return look_up(local, peer);
    } catch (const std::exception& error) {  // out of memory for a table or a SID
        return UnknownOwner{error.what()};
    }
}

std::shared_ptr<const CallerCredentials> own_credentials() {
    HANDLE own = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &own)) return nullptr;
    const NativeHandle token(own);
    auto copy = win32::impersonation_copy(token.get());
    if (!copy) return nullptr;
    return win32::credentials_holding(std::move(*copy));
}

}  // namespace quorvex::platform
