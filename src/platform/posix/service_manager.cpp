#include "platform/service_manager.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/native_handle.hpp"

namespace quorvex::platform {
namespace {

// The states of a status report that only this file needs to name.
constexpr std::uint32_t kServiceStartPending = 2;
constexpr std::uint32_t kServiceStopPending = 3;
constexpr std::uint32_t kServiceContinuePending = 5;
constexpr std::uint32_t kServicePausePending = 6;
constexpr std::uint32_t kServicePaused = 7;

// There is one registration per process, so every handle is the same token.
constexpr std::uintptr_t kStatusHandleValue = 1;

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

// The dispatcher's state: the handler registered from the service thread, and
// the manager's address, fixed when the dispatcher accepted it.
struct Dispatcher {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<NotifyAddress> notify;
    ControlHandler handler = nullptr;
    void* context = nullptr;
    bool service_main_returned = false;
};

Dispatcher& dispatcher() {
    static Dispatcher instance;
    return instance;
}

std::string notify_message(const ServiceStatus& status) {
    std::string message;
    switch (status.current_state) {
        case kServiceRunning:
            message = "READY=1\nSTATUS=Serving on 127.0.0.1:47890\nMAINPID=" + std::to_string(::getpid());
            break;
        case kServiceStopped: return "STOPPING=1";
        case kServiceStartPending: message = "STATUS=Starting"; break;
        case kServiceStopPending: message = "STOPPING=1\nSTATUS=Stopping"; break;
        case kServiceContinuePending: message = "STATUS=Resuming"; break;
        case kServicePausePending: message = "STATUS=Pausing"; break;
        case kServicePaused: message = "STATUS=Paused"; break;
        default: message = "STATUS=State " + std::to_string(status.current_state); break;
    }
    // A pending state announces how long the next step may take; the manager's
    // own start and stop time-outs are extended by as much.
    if (status.wait_hint != 0 && status.current_state != kServiceRunning && status.current_state != kServicePaused) {
        message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.wait_hint} * 1000);
    }
    return message;
}

}  // namespace

Result<void> run_service_dispatcher(std::string_view /*service_name*/, ServiceMain service_main) {
    auto& state = dispatcher();
    {
        std::lock_guard lock(state.mutex);
        state.notify = notify_address_from_environment();
        if (!state.notify) return OsError{kErrorFailedServiceControllerConnect};
    }

    // The service writes to sockets and pipes whose readers may vanish at any
    // moment; a broken pipe must come back as an error, never end the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return last_os_error();

    // The controls are taken by sigwait on this thread alone. They are blocked
    // before any thread exists, so every thread of the process inherits the mask
    // and none of them can be picked to receive one.
    sigset_t controls;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    sigaddset(&controls, SIGHUP);
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &controls, nullptr); error != 0) {
        return OsError{static_cast<std::uint32_t>(error)};
    }

    std::thread service_thread;
    try {
        service_thread = std::thread([service_main, &state] {
            service_main({});
            {
                std::lock_guard lock(state.mutex);
                state.service_main_returned = true;
            }
            state.changed.notify_all();
        });
    } catch (const std::system_error& error) {
        return OsError{static_cast<std::uint32_t>(error.code().value())};
    }

    {
        std::unique_lock lock(state.mutex);
        state.changed.wait(lock, [&] { return state.handler != nullptr || state.service_main_returned; });
        if (state.handler == nullptr) {
            lock.unlock();
            service_thread.join();
            return {};
        }
    }
    // From here on the process ends only through a control (or a fatal error),
    // so nothing will ever join the service thread.
    service_thread.detach();

    for (;;) {
        int signal_number = 0;
        if (::sigwait(&controls, &signal_number) != 0) continue;
        ControlHandler handler = nullptr;
        void* context = nullptr;
        {
            std::lock_guard lock(state.mutex);
            handler = state.handler;
            context = state.context;
        }
        const std::uint32_t control = signal_number == SIGHUP ? kServiceControlParamChange : kServiceControlStop;
        handler(control, 0, nullptr, context);
    }
}

Result<StatusHandle> register_service_control_handler(std::string_view /*service_name*/, ControlHandler handler,
                                                      void* context) {
    if (handler == nullptr) return OsError{EINVAL};
    auto& state = dispatcher();
    {
        std::lock_guard lock(state.mutex);
        // Without a running dispatcher no control would ever reach the handler.
        if (!state.notify) return OsError{kErrorFailedServiceControllerConnect};
        state.handler = handler;
        state.context = context;
    }
    state.changed.notify_all();
    return StatusHandle{kStatusHandleValue};
}

Result<void> set_service_status(StatusHandle handle, const ServiceStatus& status) {
    if (handle.value != kStatusHandleValue) return OsError{EBADF};
    std::optional<NotifyAddress> notify;
    {
        auto& state = dispatcher();
        std::lock_guard lock(state.mutex);
        notify = state.notify;
    }
    if (!notify) return OsError{kErrorFailedServiceControllerConnect};

    const std::string message = notify_message(status);
    NativeHandle socket{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!socket) return last_os_error();
    for (;;) {
        const ssize_t sent = ::sendto(socket.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(&notify->address), notify->length);
        if (sent >= 0) return {};
        if (errno != EINTR) return last_os_error();
    }
}

void exit_process(std::uint32_t exit_code) {
    std::fflush(nullptr);
    ::_exit(static_cast<int>(exit_code));
}

void abort_process() { std::abort(); }

}  // namespace quorvex::platform
