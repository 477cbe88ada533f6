// The caller of a loopback connection as the kernel tells it, on Linux.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "callers/identification.hpp"

namespace quorvex::callers {
namespace {

using namespace platform;

// Long enough never to be reached on a slow machine: these tests are about
// who, not when.
LookupLimits test_limits(std::string subordinate_ids = "/nonexistent/subuid") {
    LookupLimits limits;
    limits.deadline = std::chrono::minutes(5);
    limits.lookup_threads = 1;
    limits.subordinate_ids_path = std::move(subordinate_ids);
    return limits;
}

// The lookup, answering on a context of the test's own.
class Lookups {
public:
    explicit Lookups(const CallerPolicy& policy, LookupLimits limits = test_limits())
        : identification_(policy, std::move(limits)) {
        // The context's reactor is made now, while descriptors are free.
        boost::asio::steady_timer warm(context_, std::chrono::milliseconds(0));
        warm.async_wait([](boost::system::error_code) {});
        context_.run();
    }

    Caller identify(const LoopbackEndpoint& local, const LoopbackEndpoint& peer) {
        std::optional<Caller> answered;
        context_.restart();
        identification_.identify(context_.get_executor(), local, peer,
                                 [&](Caller caller) { answered = std::move(caller); });
        context_.run();
        return answered.value_or(Caller{});
    }

private:
    // The context outlives the lookup threads, which may still hold what an
    // answer is posted with until they are joined.
    boost::asio::io_context context_;
    Identification identification_;
};

Caller identify_caller(const LoopbackEndpoint& local, const LoopbackEndpoint& peer, const CallerPolicy& policy) {
    return Lookups(policy).identify(local, peer);
}

// A loopback connection made in this process: the listener's accepted end and
// the client's end, with the addresses the service would see.
struct LoopbackConnection {
    LoopbackConnection() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
        served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_in local{};
        sockaddr_in peer{};
        length = sizeof(local);
        ::getsockname(served, reinterpret_cast<sockaddr*>(&local), &length);
        length = sizeof(peer);
        ::getpeername(served, reinterpret_cast<sockaddr*>(&peer), &length);
        local_end = {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
        peer_end = {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
    }
    ~LoopbackConnection() {
        for (const int fd : {client, served, listener})
            if (fd >= 0) ::close(fd);
    }
    int listener = -1;
    int client = -1;
    int served = -1;
    LoopbackEndpoint local_end;
    LoopbackEndpoint peer_end;
};

TEST(PosixCallerLookup, TheClientSocketsOwnerIsTheCallerWhileItIsOpen) {
    const auto admit_all = CallerPolicy::parse("any");
    const auto listed = CallerPolicy::parse("user:" + std::to_string(::geteuid()));
    ASSERT_TRUE(admit_all && listed);

    LoopbackConnection open;
    ASSERT_GE(open.served, 0);
    const Caller caller = identify_caller(open.local_end, open.peer_end, *listed);
    EXPECT_EQ(caller.account, "uid " + std::to_string(::geteuid()));
    EXPECT_TRUE(caller.allowed);
    EXPECT_NE(caller.credentials, nullptr);

    // The 4-tuple the other way round names the service's own end, not the client's.
    LoopbackConnection other;
    ASSERT_GE(other.served, 0);
    const LoopbackEndpoint nowhere{other.peer_end.address, static_cast<std::uint16_t>(other.peer_end.port ^ 1)};
    const Caller unknown = identify_caller(other.local_end, nowhere, *listed);
    EXPECT_FALSE(unknown.allowed);
    EXPECT_EQ(unknown.credentials, nullptr);
    // "any" admits even a caller that cannot be told.
    EXPECT_TRUE(identify_caller(other.local_end, nowhere, *admit_all).allowed);
}

// A client that has closed its socket leaves a kernel-only socket behind, which
// sock_diag reports with uid 0: that must not read as root.
TEST(PosixCallerLookup, AClosedClientSocketIsNobodysNotRoots) {
    const auto root_only = CallerPolicy::parse("user:0");
    ASSERT_TRUE(root_only);
    LoopbackConnection closed;
    ASSERT_GE(closed.served, 0);
    ::close(std::exchange(closed.client, -1));
    const Caller caller = identify_caller(closed.local_end, closed.peer_end, *root_only);
    EXPECT_FALSE(caller.allowed);
    EXPECT_EQ(caller.credentials, nullptr);
}

// A thread whose first lookup finds no descriptor free for the kernel's socket
// table refuses that caller, and tells the next one once descriptors are free.
TEST(PosixCallerLookup, ALookupWithoutDescriptorsFailsAloneNotForTheThreadsLife) {
    // The descriptor limit is the process's, and UndefinedBehaviorSanitizer's
    // type check tests memory through a pipe whenever a type is not in its
    // small cache: with no descriptor left it takes a sound object for a bad
    // one, on any thread, whatever was looked up before.
    if (const char* sanitizers = std::getenv("QUORVEX_SANITIZER");
        sanitizers != nullptr && std::string_view(sanitizers).find("undefined") != std::string_view::npos) {
        GTEST_SKIP() << "UndefinedBehaviorSanitizer's type check needs a descriptor, which this test takes away";
    }
    const auto listed = CallerPolicy::parse("user:" + std::to_string(::geteuid()));
    ASSERT_TRUE(listed);
    LoopbackConnection open;
    ASSERT_GE(open.served, 0);

    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    Lookups lookups(*listed);
    // One lookup first, while descriptors are free: what a first lookup makes
    // once is there before none is left.
    ASSERT_TRUE(lookups.identify(open.local_end, open.peer_end).allowed);
    bool without_descriptors = true;
    bool with_descriptors = false;
    // A thread of its own: the lookup keeps one socket per thread.
    std::thread([&] {
        rlimit none = original;
        none.rlim_cur = 0;  // every new descriptor fails with EMFILE
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return;
        without_descriptors = lookups.identify(open.local_end, open.peer_end).allowed;
        ::setrlimit(RLIMIT_NOFILE, &original);
        with_descriptors = lookups.identify(open.local_end, open.peer_end).allowed;
    }).join();
    EXPECT_FALSE(without_descriptors);
    EXPECT_TRUE(with_descriptors);
}

// Root hands the client's socket to another uid (the kernel then reports that
// uid as its owner, as it does for a user's socket in a user namespace).
TEST(PosixCallerLookup, AUidCountsAsTheAccountOfItsRangeOrAsAnUnlistedOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a socket to another uid takes root";
    constexpr std::uint32_t kNoEntry = 100776;  // in no account database of a test machine
    if (::getpwuid(kNoEntry) != nullptr || ::getpwuid(65534) == nullptr) GTEST_SKIP() << "unusual accounts";
    const auto any = CallerPolicy::parse("any");
    ASSERT_TRUE(any);
    const struct {
        const char* name;
        const char* subuid;  // the file's text; null: no file
        std::uint32_t uid;
        std::string account;
    } cases[] = {
        {"root, no file", nullptr, 0, "uid 0"},
        {"an account of the database", nullptr, 65534, "uid 65534"},
        {"a uid nobody claims", nullptr, kNoEntry, "unlisted uids"},
        {"in a range of a uid", "1000:100000:65536\n", kNoEntry, "uid 1000"},
        {"in a range of an unknown name", "no-such-owner-here:100000:65536\n", kNoEntry, "user no-such-owner-here"},
        {"past the end of a range", "1000:100000:676\n", kNoEntry, "unlisted uids"},
        {"a malformed line claims nothing", "1000:100000\n", kNoEntry, "unlisted uids"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char path[] = "/tmp/quorvex-subuid-XXXXXX";
        const int file = ::mkstemp(path);
        ASSERT_GE(file, 0);
        if (c.subuid != nullptr) {
            ASSERT_EQ(::write(file, c.subuid, std::strlen(c.subuid)), static_cast<ssize_t>(std::strlen(c.subuid)));
        }
        ::close(file);
        if (c.subuid == nullptr) ::unlink(path);
        LoopbackConnection connection;
        ASSERT_GE(connection.served, 0);
        ASSERT_EQ(::fchown(connection.client, c.uid, static_cast<gid_t>(-1)), 0);
        const Caller caller = Lookups(*any, test_limits(path)).identify(connection.local_end, connection.peer_end);
        ::unlink(path);
        EXPECT_EQ(caller.account, c.account);
        EXPECT_EQ(caller.description, "uid " + std::to_string(c.uid));
    }
}

// An administrator's edit of the file counts from the next look at its stamp,
// without a restart. Waits for the outcome, however long the machine takes.
TEST(PosixCallerLookup, AChangedFileOfRangesIsReadAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a socket to another uid takes root";
    constexpr std::uint32_t kNoEntry = 100776;
    if (::getpwuid(kNoEntry) != nullptr) GTEST_SKIP() << "uid 100776 has an account here";
    const auto any = CallerPolicy::parse("any");
    ASSERT_TRUE(any);
    char path[] = "/tmp/quorvex-subuid-XXXXXX";
    const int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    ::close(file);
    LookupLimits limits = test_limits(path);
    limits.subordinate_ids_check = std::chrono::milliseconds(10);
    limits.facts_kept = std::chrono::milliseconds(0);
    Lookups lookups(*any, limits);
    const auto account_now = [&] {
        LoopbackConnection connection;
        if (connection.served < 0 || ::fchown(connection.client, kNoEntry, static_cast<gid_t>(-1)) != 0)
            return std::string();
        return lookups.identify(connection.local_end, connection.peer_end).account;
    };
    EXPECT_EQ(account_now(), "unlisted uids");

    const std::string text = "1000:100000:65536\n";
    {
        // A new file renamed over the old one, as the shadow tools write it.
        const std::string next = std::string(path) + ".new";
        const int out = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        ASSERT_EQ(::write(out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(out);
        ASSERT_EQ(::rename(next.c_str(), path), 0);
    }
    std::string account;
    for (int attempt = 0; attempt < 6000 && account != "uid 1000"; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        account = account_now();
    }
    ::unlink(path);
    EXPECT_EQ(account, "uid 1000");
}

}  // namespace
}  // namespace quorvex::callers
