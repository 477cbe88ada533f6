// The Windows caller lookup against the real system (under Wine in the cross
// build): a loopback connection made in this process is traced to this
// process's own account; a connection that is not there is traced to nobody;
// and the open done with a caller's token. The match of the client's row in
// the TCP table is checked apart, on rows written by hand, since both ends of
// a connection made here belong to the same process.

#include <gtest/gtest.h>
#include <winsock2.h>  // before windows.h, as Winsock requires

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "callers/identification.hpp"
#include "platform/executable_file.hpp"
#include "platform/native_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/win32/caller_token.hpp"

namespace quorvex::callers {
namespace {

using namespace platform;

constexpr std::uint32_t kLoopback = 0x7F000001;

MIB_TCPROW_OWNER_PID row(LoopbackEndpoint from, LoopbackEndpoint to, DWORD pid, DWORD state = MIB_TCP_STATE_ESTAB) {
    MIB_TCPROW_OWNER_PID r{};
    r.dwState = state;
    r.dwLocalAddr = htonl(from.address);
    r.dwLocalPort = htons(from.port);
    r.dwRemoteAddr = htonl(to.address);
    r.dwRemotePort = htons(to.port);
    r.dwOwningPid = pid;
    return r;
}

TEST(Win32CallerLookup, FindsTheOwnerOfTheClientsEndOnly) {
    const LoopbackEndpoint service{kLoopback, 47890};
    const LoopbackEndpoint client{kLoopback, 50000};
    const LoopbackEndpoint other_client{kLoopback, 50001};
    const auto service_row = row(service, client, 100);
    const auto client_row = row(client, service, 200);
    const auto closed_client_row = row(client, service, 0, MIB_TCP_STATE_TIME_WAIT);
    auto client_row_with_high_bits = client_row;
    client_row_with_high_bits.dwLocalPort |= 0xABCD0000;
    client_row_with_high_bits.dwRemotePort |= 0x12340000;
    const auto other_address_row = row({0x7F000002, 50000}, service, 300);
    const auto other_client_row = row(other_client, service, 400);

    const struct {
        const char* name;
        std::vector<MIB_TCPROW_OWNER_PID> rows;
        std::optional<DWORD> owner;
    } cases[] = {
        {"the client's row, not the service's", {service_row, client_row}, 200},
        {"the client's row listed first", {client_row, service_row}, 200},
        {"the service's row alone names nobody", {service_row}, std::nullopt},
        {"a closed connection's row names pid 0", {service_row, closed_client_row}, 0},
        {"a live row beside a closed one of the same endpoints", {closed_client_row, client_row}, 200},
        {"only the low 16 bits of a port count", {client_row_with_high_bits}, 200},
        {"another address is another connection", {other_address_row}, std::nullopt},
        {"another client port is another connection", {other_client_row, service_row}, std::nullopt},
        {"an empty table", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(win32::owner_of_client_end(c.rows, service, client), c.owner);
    }
}

std::string own_user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return "";
    const NativeHandle token(raw);
    std::array<std::uint64_t, 64> buffer{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), sizeof buffer, &size)) return "";
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return "";
    std::string sid;
    for (const wchar_t* c = text; *c != L'\0'; ++c) sid += static_cast<char>(*c);  // SIDs are ASCII
    LocalFree(text);
    return sid;
}

class Socket {
public:
    explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }
    void reset(SOCKET s = INVALID_SOCKET) {
        if (s_ != INVALID_SOCKET) closesocket(s_);
        s_ = s;
    }
    [[nodiscard]] SOCKET get() const { return s_; }

private:
    SOCKET s_;
};

LoopbackEndpoint endpoint_of(const sockaddr_in& address) {
    return {ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

// A connection over 127.0.0.1 made in this process: the service's end is
// `accepted`, whose local and peer endpoints are what the listener would look up.
struct LoopbackConnection {
    // First, so that it ends after the sockets.
    struct Winsock {
        bool started;
        Winsock() {
            WSADATA data;
            started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }
        Winsock(const Winsock&) = delete;
        Winsock& operator=(const Winsock&) = delete;
        ~Winsock() {
            if (started) WSACleanup();
        }
    } winsock;
    Socket listener;
    Socket client;
    Socket accepted;
    LoopbackEndpoint local;
    LoopbackEndpoint peer;

    LoopbackConnection() {
        if (!winsock.started) return;
        listener.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(kLoopback);
        int size = sizeof address;
        if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener.get(), 1) != 0 ||
            getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            return;
        }
        client.reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), size) != 0) return;
        accepted.reset(accept(listener.get(), nullptr, nullptr));
        sockaddr_in ours{};
        sockaddr_in theirs{};
        int ours_size = sizeof ours;
        int theirs_size = sizeof theirs;
        if (getsockname(accepted.get(), reinterpret_cast<sockaddr*>(&ours), &ours_size) != 0 ||
            getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&theirs), &theirs_size) != 0) {
            return;
        }
        // The client speaks first, as a client's request does. Wine only finds a
        // socket's owner among the descriptors that processes hold, and a Wine
        // process holds its socket's descriptor only from its first send or
        // receive: until then the socket lives in the wineserver alone.
        char byte = 'x';
        if (send(client.get(), &byte, 1, 0) != 1 || recv(accepted.get(), &byte, 1, 0) != 1) return;
        local = endpoint_of(ours);
        peer = endpoint_of(theirs);
    }
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;
    ~LoopbackConnection() = default;
    [[nodiscard]] bool made() const { return peer.port != 0; }
};

CallerPolicy policy(const char* text) {
    auto parsed = CallerPolicy::parse(text);
    return parsed ? *parsed : CallerPolicy();
}

// The caller as the lookup answers it, on a context of the test's own.
Caller identify_caller(const LoopbackEndpoint& local, const LoopbackEndpoint& peer, const CallerPolicy& weighed_by) {
    Identification identification{weighed_by, LookupLimits{}};
    boost::asio::io_context context;
    std::optional<Caller> answered;
    identification.identify(context.get_executor(), local, peer, [&](Caller caller) { answered = std::move(caller); });
    context.run();
    return answered.value_or(Caller{});
}

// Wine's TCP table names the owning process of a socket that a Wine process
// holds (it finds the socket among each Wine process's descriptors), so a
// connection made here is traced to this process and its token.
TEST(Win32CallerLookup, TracesALoopbackConnectionToTheTestsOwnAccount) {
    LoopbackConnection connection;
    ASSERT_TRUE(connection.made()) << describe(OsError{static_cast<std::uint32_t>(WSAGetLastError())});
    const std::string user = own_user_sid();
    ASSERT_FALSE(user.empty());
    const std::string description = user + " pid " + std::to_string(GetCurrentProcessId());

    const struct {
        const char* name;
        std::string policy;
        bool allowed;
    } cases[] = {
        // Wine gives every process one token: the user, with Administrators and
        // INTERACTIVE enabled, at high integrity.
        {"the default policy", "default", true},
        {"any", "any", true},
        {"a list naming this user", user, true},
        {"a list naming Administrators", "S-1-5-32-544", true},
        {"a list without this user or its groups", "S-1-5-19;S-1-5-20", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Caller caller = identify_caller(connection.local, connection.peer, policy(c.policy.c_str()));
        EXPECT_EQ(caller.account, user);
        EXPECT_EQ(caller.description, description);
        EXPECT_EQ(caller.allowed, c.allowed);
        // Only an admitted caller's token is kept.
        EXPECT_EQ(caller.credentials != nullptr, c.allowed);
    }
}

TEST(Win32CallerLookup, AConnectionThatIsNotThereIsNobodys) {
    LoopbackConnection connection;
    ASSERT_TRUE(connection.made()) << describe(OsError{static_cast<std::uint32_t>(WSAGetLastError())});
    const LoopbackEndpoint unknown_peer{kLoopback, static_cast<std::uint16_t>(connection.peer.port ^ 0x5A5A)};
    for (const char* text : {"default", "any"}) {
        SCOPED_TRACE(text);
        const Caller caller = identify_caller(connection.local, unknown_peer, policy(text));
        // Today's behaviour under "any": admitted, though nobody is known.
        EXPECT_EQ(caller.allowed, std::string(text) == "any");
        EXPECT_EQ(caller.credentials, nullptr);
        EXPECT_EQ(caller.account, "unknown");
        EXPECT_NE(caller.description.find("is not in the TCP table"), std::string::npos) << caller.description;
    }
}

TEST(Win32CallerLookup, AClosedConnectionIsNobodys) {
    LoopbackConnection connection;
    ASSERT_TRUE(connection.made()) << describe(OsError{static_cast<std::uint32_t>(WSAGetLastError())});
    // The client closes first: its end lingers (FIN_WAIT2, then TIME_WAIT) with no
    // process owning it.
    connection.client.reset();
    const Caller caller = identify_caller(connection.local, connection.peer, policy("default"));
    EXPECT_FALSE(caller.allowed);
    EXPECT_EQ(caller.credentials, nullptr);
    EXPECT_EQ(caller.account, "unknown");
    EXPECT_FALSE(caller.description.empty());
}

// Read from real tokens: the test's own, and the same with Everyone, which every
// token has enabled, turned into a group for deny only (CreateRestrictedToken).
TEST(Win32CallerFacts, AGroupForDenyOnlyIsNoEnabledGroup) {
    constexpr const char* kEveryone = "S-1-1-0";
    HANDLE raw = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY, &raw));
    const NativeHandle own(raw);
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    SID_AND_ATTRIBUTES disabled{.Sid = everyone, .Attributes = 0};
    HANDLE restricted_raw = nullptr;
    const BOOL made = CreateRestrictedToken(own.get(), 0, 1, &disabled, 0, nullptr, 0, nullptr, &restricted_raw);
    FreeSid(everyone);
    ASSERT_TRUE(made) << "error " << GetLastError();
    const NativeHandle restricted(restricted_raw);

    const auto facts = win32::facts_of_token(own.get());
    ASSERT_TRUE(facts) << describe(facts.error());
    const auto denied = win32::facts_of_token(restricted.get());
    ASSERT_TRUE(denied) << describe(denied.error());

    EXPECT_EQ(facts->user_sid, own_user_sid());
    EXPECT_NE(facts->integrity_rid, 0U);
    EXPECT_FALSE(facts->app_container);
    ASSERT_NE(std::find(facts->group_sids.begin(), facts->group_sids.end(), kEveryone), facts->group_sids.end());
    std::vector<std::string> expected = facts->group_sids;
    std::erase(expected, kEveryone);
    EXPECT_EQ(denied->user_sid, facts->user_sid);
    EXPECT_EQ(denied->group_sids, expected);
    EXPECT_EQ(denied->integrity_rid, facts->integrity_rid);
}

// Whether this thread runs with a token other than its process's.
bool thread_impersonates() {
    HANDLE token = nullptr;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        CloseHandle(token);
        return true;
    }
    return false;
}

class ImageFile {
public:
    ImageFile()
        : path_(std::filesystem::temp_directory_path() /
                ("quorvex-" + std::to_string(GetCurrentProcessId()) + "-open-as.exe")) {
        std::ofstream(path_, std::ios::binary) << "MZ, a PE image in its first two bytes only";
    }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    ~ImageFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    [[nodiscard]] std::string utf8() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

TEST(Win32OpenAs, OpensWithTheCallersTokenAndRevertsAfterwards) {
    using Kind = OpenFailure::Kind;
    const ImageFile image;
    const Caller self = trusted_caller("the test itself");
    ASSERT_NE(self.credentials, nullptr);

    // A token duplicated without the right to impersonate it: the thread cannot
    // act as that caller, and the open must fail rather than run with the
    // service's own rights.
    HANDLE own = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own));
    const NativeHandle own_token(own);
    HANDLE query_only = nullptr;
    ASSERT_TRUE(DuplicateTokenEx(own_token.get(), TOKEN_QUERY, nullptr, SecurityImpersonation, TokenImpersonation,
                                 &query_only));
    const auto unusable = win32::credentials_holding(NativeHandle(query_only));

    const struct {
        const char* name;
        const CallerCredentials* credentials;
        std::string path;
        std::optional<Kind> failure;
    } cases[] = {
        {"the test's own token opens a readable image", self.credentials.get(), image.utf8(), std::nullopt},
        {"no credentials", nullptr, image.utf8(), Kind::unreadable},
        {"a missing file", self.credentials.get(), image.utf8() + ".missing", Kind::unreadable},
        {"a share is refused before anything is opened", self.credentials.get(), "\\\\server\\share\\x.exe",
         Kind::not_local},
        {"a token that cannot be impersonated", unusable.get(), image.utf8(), Kind::unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = ExecutableFile::open_as(c.credentials, c.path);
        if (c.failure) {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error().kind, *c.failure);
        } else {
            ASSERT_TRUE(file) << describe(file.error().error);
            std::array<std::byte, 2> mark{};
            const auto read = file->read(mark);
            ASSERT_TRUE(read) << describe(read.error());
            EXPECT_EQ(*read, mark.size());
            EXPECT_EQ(mark[0], std::byte{'M'});
        }
        EXPECT_FALSE(thread_impersonates());
    }
}

}  // namespace
}  // namespace quorvex::callers
