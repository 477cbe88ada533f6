// The service under a systemd-style manager: readiness, stop and failure
// reports as datagrams on the socket that NOTIFY_SOCKET names, Stop as SIGTERM
// or SIGINT, the manager's descriptor store (FDSTORE= out, LISTEN_FDS in), and
// its watchdog (WATCHDOG_USEC in, WATCHDOG=1 out).

#include "platform/service_host_seam.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace quorvex::platform {
namespace {

// The largest LISTEN_FDS taken; a manager never passes more than the unit's
// FileDescriptorStoreMax, which is tiny.
constexpr int kMaxPassedDescriptors = 64;
constexpr int kFirstPassedDescriptor = 3;  // SD_LISTEN_FDS_START
constexpr std::size_t kMaxNameLength = 255;

struct NotifyAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

// What the manager told the process through NOTIFY_SOCKET: an absolute path or,
// with a leading "@", a name in the abstract namespace. Anything else means no
// manager started this process.
std::optional<NotifyAddress> notify_address_from_environment() {
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (value == nullptr) return std::nullopt;
    const std::string_view name(value);
    NotifyAddress result;
    result.address.sun_family = AF_UNIX;
    if (name.size() < 2 || name.size() > sizeof result.address.sun_path - 1) return std::nullopt;
    if (name.front() != '/' && name.front() != '@') return std::nullopt;
    std::memcpy(result.address.sun_path, name.data(), name.size());
    auto length = offsetof(sockaddr_un, sun_path) + name.size();
    if (name.front() == '@') {
        result.address.sun_path[0] = '\0';  // the abstract name has no terminator
    } else {
        length += 1;
    }
    result.length = static_cast<socklen_t>(length);
    return result;
}

// Written by run_as_service before the body's thread exists, read-only after:
// no lock guards it.
std::optional<NotifyAddress> g_notify;

// Also written once by run_as_service before any other thread exists.
std::optional<std::chrono::microseconds> g_watchdog_interval;

// What a Stop does, once the service runs; and the descriptors taken at start.
struct ServiceState {
    std::mutex mutex;
    StopHandler on_stop;
    std::vector<StoredDescriptor> passed;
};

ServiceState& state() {
    static auto* const instance = new ServiceState;  // never freed: the process ends without destructors
    return *instance;
}

// Writes all of `text` to standard error; a service may have none, so
// failures are ignored.
void write_to_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The pauses before each new try of a datagram that found the manager's queue full.
constexpr std::array<std::chrono::milliseconds, 4> kFullQueuePauses{
    std::chrono::milliseconds(5), std::chrono::milliseconds(10), std::chrono::milliseconds(15),
    std::chrono::milliseconds(20)};

Result<void> notify(std::string_view message, std::span<const int> descriptors = {}) {
    // Nobody to tell: what sendmsg says of a datagram without an address.
    if (!g_notify) return OsError{EDESTADDRREQ};
    const NativeHandle socket{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!socket) return last_os_error();

    iovec payload{const_cast<char*>(message.data()), message.size()};
    msghdr header{};
    header.msg_name = &g_notify->address;
    header.msg_namelen = g_notify->length;
    header.msg_iov = &payload;
    header.msg_iovlen = 1;
    alignas(cmsghdr) std::byte control[CMSG_SPACE(sizeof(int) * 4)]{};
    if (!descriptors.empty()) {
        if (descriptors.size() > 4) return OsError{EINVAL};
        const std::size_t bytes = sizeof(int) * descriptors.size();
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(bytes);
        cmsghdr* rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(bytes);
        std::memcpy(CMSG_DATA(rights), descriptors.data(), bytes);
    }
    // A manager that reads its socket only now and then lets the socket's queue
    // fill (ten datagrams by default), and a send that waited for room would
    // hold the core slot, or a serving thread, for as long as the manager
    // pleased. Nothing here waits on the manager: a full queue is tried again a
    // few times, after pauses that come to about 50 ms in all, and then the
    // report is dropped and the caller told so. The pauses need no memory: this
    // is also how a failure is reported when memory has run out.
    for (std::size_t attempt = 0;; ++attempt) {
        if (::sendmsg(socket.get(), &header, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return {};
        const int error = errno;
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR && error != ENOBUFS) return last_os_error();
        if (attempt == kFullQueuePauses.size()) return OsError{static_cast<std::uint32_t>(error)};
        std::this_thread::sleep_for(kFullQueuePauses[attempt]);
    }
}

// Says on standard error, in one line, that the store could not be updated:
// once when updates begin to fail, and again only after one has worked since,
// so that a manager that has stopped reading does not flood the log.
Result<void> note_store_update(Result<void> sent) {
    static std::atomic<bool> failing{false};
    if (sent) {
        failing = false;
    } else if (!failing.exchange(true)) {
        char line[256];
        const int length = std::snprintf(line, sizeof line,
                                         "Descriptor store: the service manager's store could not be updated (os "
                                         "error %u); after a restart the core is looked for in the unit's cgroup\n",
                                         static_cast<unsigned>(sent.error().code));
        write_to_stderr({line, static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof line) - 1))});
    }
    return sent;
}

// One line of STATUS= text: the protocol separates fields by line feeds.
std::string one_line(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line;
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    for (const char c : name) {
        if (c == ':' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::optional<long> parse_number(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view digits(text);
    long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || value < 0) return std::nullopt;
    return value;
}

// The watchdog interval the manager asks for: WATCHDOG_USEC, a positive number
// of microseconds, meant for this process unless WATCHDOG_PID names another
// (a parent that exec'd us without clearing it keeps its own watchdog).
std::optional<std::chrono::microseconds> watchdog_from_environment() {
    const auto interval = parse_number(std::getenv("WATCHDOG_USEC"));
    if (!interval || *interval == 0) return std::nullopt;
    if (const char* pid_text = std::getenv("WATCHDOG_PID"); pid_text != nullptr) {
        const auto pid = parse_number(pid_text);
        if (!pid || *pid != static_cast<long>(::getpid())) return std::nullopt;
    }
    return std::chrono::microseconds(*interval);
}

// Takes the descriptors that the manager passed and clears the variables that
// name them, so that nothing started later (the core) sees them. Runs before
// any other thread exists: unsetenv is not safe beside threads that read the
// environment.
std::vector<StoredDescriptor> take_passed_descriptors() {
    std::vector<StoredDescriptor> taken;
    const auto pid = parse_number(std::getenv("LISTEN_PID"));
    const auto count = parse_number(std::getenv("LISTEN_FDS"));
    const char* names_value = std::getenv("LISTEN_FDNAMES");
    std::string_view names = names_value == nullptr ? std::string_view{} : std::string_view(names_value);
    // Passed to another process (a parent that exec'd us without clearing
    // them): not ours to take, and not ours to close either.
    if (pid && count && *pid == static_cast<long>(::getpid()) && *count <= kMaxPassedDescriptors) {
        for (int i = 0; i < static_cast<int>(*count); ++i) {
            const int descriptor = kFirstPassedDescriptor + i;
            const auto colon = names.find(':');
            std::string name(names.substr(0, colon));
            names = colon == std::string_view::npos ? std::string_view{} : names.substr(colon + 1);
            const int flags = ::fcntl(descriptor, F_GETFD);
            if (flags < 0) continue;  // announced but not there
            (void)::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
            taken.push_back({name.empty() ? "unknown" : std::move(name), NativeHandle{descriptor}});
        }
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return taken;
}

// The end of the process. Whoever gets here first ends it; a later caller
// waits for the end, so a failure and a stop never both report. A flag, not a
// mutex made on first use: a failure for want of memory must not need any.
void claim_the_end() {
    static std::atomic_flag claimed;
    if (!claimed.test_and_set()) return;
    for (;;) ::pause();
}

[[noreturn]] void end_process(int exit_code) {
    std::fflush(nullptr);
    ::_exit(exit_code);
}

}  // namespace

std::string describe(const ServiceRunError& error) {
    // The readiness protocol has no refusal of its own. A process that no
    // manager started says so in the line that the service prints on every
    // system, documented with its number: that number names the line (it is
    // the control manager's), never an errno.
    if (error.kind == ServiceRunError::Kind::no_manager) {
        return "The service process could not connect to the service controller. (os error 1063)";
    }
    return describe(error.os_error);
}

boost::system::result<void, ServiceRunError> run_as_service(std::string_view /*name*/, ServiceBody body) {
    g_notify = notify_address_from_environment();
    if (!g_notify) return ServiceRunError{.kind = ServiceRunError::Kind::no_manager, .os_error = {}};
    g_watchdog_interval = watchdog_from_environment();
    state().passed = take_passed_descriptors();

    // The service writes to sockets and pipes whose readers may vanish at any
    // moment; a broken pipe must come back as an error, never end the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        return ServiceRunError{.kind = ServiceRunError::Kind::os_error, .os_error = last_os_error()};
    }

    // Stop arrives as SIGTERM (or SIGINT, from a terminal) and is taken by
    // sigwait on this thread alone. The signals are blocked before any thread
    // exists, so every thread inherits the mask and none can be picked to
    // receive one. SIGHUP is taken too and ignored: the service has nothing to
    // reload, and a hang-up must not end it.
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    sigaddset(&controls, SIGHUP);
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &controls, nullptr); error != 0) {
        return ServiceRunError{.kind = ServiceRunError::Kind::os_error,
                               .os_error = OsError{static_cast<std::uint32_t>(error)}};
    }

    try {
        std::thread([body = std::move(body)] {
            body();
            report_failure(OsError{ECANCELED}, "Error: the service stopped serving without being asked to");
        }).detach();
    } catch (const std::system_error& error) {
        report_failure(OsError{static_cast<std::uint32_t>(error.code().value())},
                       "Error: the service could not start its thread: " + std::string(error.what()));
    }

    for (;;) {
        int signal_number = 0;
        if (::sigwait(&controls, &signal_number) != 0 || signal_number == SIGHUP) continue;
        StopHandler on_stop;
        {
            std::lock_guard lock(state().mutex);
            on_stop = state().on_stop;
        }
        if (on_stop) on_stop();
        report_stopped();
    }
}

Result<void> report_running(std::string_view status, StopHandler on_stop) {
    // Everything that can throw comes before the handler is set: once it is,
    // a Stop may run it, and the objects it references must still exist.
    const std::string message = "READY=1\nSTATUS=" + one_line(status) + "\nMAINPID=" + std::to_string(::getpid());
    {
        std::lock_guard lock(state().mutex);
        state().on_stop = std::move(on_stop);
    }
    return notify(message);
}

void report_stopped() {
    claim_the_end();
    (void)notify("STOPPING=1");  // the manager learns it from the exit too
    end_process(0);
}

std::optional<std::chrono::microseconds> watchdog_interval() { return g_watchdog_interval; }

void report_alive() noexcept { (void)notify("WATCHDOG=1"); }

void report_failure(OsError error, std::string_view line) {
    claim_the_end();
    // Fixed buffers only: this is also how the service ends when memory has
    // run out, and an allocation that failed here would leave it silent.
    constexpr std::size_t kMaxLine = 1024;
    char message[kMaxLine + 64];
    constexpr std::string_view kStatus = "STATUS=";
    std::memcpy(message, kStatus.data(), kStatus.size());
    char* const text = message + kStatus.size();
    const std::size_t length = std::min(line.size(), kMaxLine);
    std::replace_copy_if(
        line.begin(), line.begin() + static_cast<std::ptrdiff_t>(length), text,
        [](char c) { return c == '\n' || c == '\r'; }, ' ');
    text[length] = '\n';
    std::fflush(stderr);
    write_to_stderr({text, length + 1});
    const int tail = std::snprintf(text + length + 1, sizeof message - kStatus.size() - length - 1, "ERRNO=%u",
                                   static_cast<unsigned>(error.code));
    (void)notify({message, kStatus.size() + length + 1 + static_cast<std::size_t>(std::max(tail, 0))});
    end_process(1);
}

namespace {

Result<void> keep_descriptors(std::span<const StoredDescriptorRef> descriptors) {
    for (const StoredDescriptorRef& descriptor : descriptors) {
        if (!valid_name(descriptor.name)) return OsError{EINVAL};
    }
    // One datagram per descriptor: FDNAME= names every descriptor of its datagram.
    for (const StoredDescriptorRef& descriptor : descriptors) {
        const int handle = descriptor.handle;
        auto sent =
            note_store_update(notify("FDSTORE=1\nFDNAME=" + std::string(descriptor.name), std::span(&handle, 1)));
        if (!sent) return sent;
    }
    return {};
}

Result<void> remove_descriptors(std::span<const std::string_view> names) {
    for (const std::string_view name : names) {
        if (!valid_name(name)) return OsError{EINVAL};
        auto sent = note_store_update(notify("FDSTOREREMOVE=1\nFDNAME=" + std::string(name)));
        if (!sent) return sent;
    }
    return {};
}

std::vector<StoredDescriptor> take_passed() {
    std::lock_guard lock(state().mutex);
    return std::exchange(state().passed, {});
}

}  // namespace

std::optional<DescriptorStore> descriptor_store() {
    if (!g_notify) return std::nullopt;
    return DescriptorStore{.keep = keep_descriptors, .remove = remove_descriptors, .take_passed = take_passed};
}

}  // namespace quorvex::platform
