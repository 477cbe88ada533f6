// The service under the Windows service control manager: the dispatcher, the
// control handler with its table, and the RUNNING and STOPPED reports. Windows
// keeps no descriptors for a service across its restart, and its control
// manager has no watchdog: a service that hangs stays RUNNING.

#include "platform/service_host_seam.hpp"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/win32/service_control_table.hpp"
#include "platform/win32/text_encoding.hpp"

namespace quorvex::platform {
namespace {

// The manager calls the main routine and the handler without a context of
// ours, so what they need waits here. g_body and g_name are written once,
// before the dispatcher starts, and only read afterwards.
ServiceBody* g_body = nullptr;
std::wstring* g_name = nullptr;
std::atomic<SERVICE_STATUS_HANDLE> g_status{nullptr};

struct StopState {
    std::mutex mutex;
    StopHandler on_stop;
};

StopState& stop_state() {
    static auto* const instance = new StopState;  // never freed: the process ends without destructors
    return *instance;
}

// The end of the process. Whoever gets here first ends it; a later caller
// waits for the end, so a failure and a stop never both report. A flag, not a
// mutex made on first use: a failure for want of memory must not need any.
void claim_the_end() {
    static std::atomic_flag claimed;
    if (!claimed.test_and_set()) return;
    for (;;) Sleep(INFINITE);
}

// The process ends through ExitProcess, as a service's does, after flushing
// standard output. ExitProcess ends every other thread before the C runtime
// tears anything down, so no destructor ever runs beneath a thread that still
// uses its object; the body's own frame is never unwound.
[[noreturn]] void end_process(DWORD exit_code) {
    std::fflush(nullptr);
    ExitProcess(exit_code);
}

// False when the report did not reach the control manager (or registration
// had failed, and there is nobody to tell).
bool set_status(DWORD state, DWORD controls_accepted, DWORD exit_code) {
    SERVICE_STATUS_HANDLE handle = g_status.load();
    if (handle == nullptr) return false;
    SERVICE_STATUS status{
        .dwServiceType = SERVICE_WIN32_OWN_PROCESS,
        .dwCurrentState = state,
        .dwControlsAccepted = controls_accepted,
        .dwWin32ExitCode = exit_code,
        .dwServiceSpecificExitCode = 0,
        .dwCheckPoint = 0,
        .dwWaitHint = 0,
    };
    return SetServiceStatus(handle, &status) != FALSE;
}

void stop_now() {
    StopHandler on_stop;
    {
        std::lock_guard lock(stop_state().mutex);
        on_stop = stop_state().on_stop;
    }
    if (on_stop) on_stop();
    report_stopped();
}

DWORD WINAPI handle_control(DWORD control, DWORD /*event_type*/, LPVOID /*event_data*/, LPVOID /*context*/) {
    const win32::ControlDecision decision = win32::decide_control(control);
    if (decision.stop) {
        // The manager waits for this answer; the exit must not cut it off, so
        // the stop runs on a thread of its own.
        try {
            std::thread(stop_now).detach();
        } catch (const std::system_error&) {
            stop_now();
        }
    }
    return decision.result;
}

void WINAPI service_main(DWORD /*argc*/, LPWSTR* /*argv*/) {
    // The manager's start arguments configure nothing.
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(g_name->c_str(), &handle_control, nullptr);
    if (handle == nullptr) {
        const OsError error = last_os_error();
        report_failure(error, "Error: the service could not register its control handler: " + describe(error));
    }
    g_status.store(handle);
    (*g_body)();
    report_failure(OsError{ERROR_OPERATION_ABORTED}, "Error: the service stopped serving without being asked to");
}

}  // namespace

std::string describe(const ServiceRunError& error) {
    if (error.kind == ServiceRunError::Kind::no_manager) {
        return describe(OsError{ERROR_FAILED_SERVICE_CONTROLLER_CONNECT});
    }
    return describe(error.os_error);
}

boost::system::result<void, ServiceRunError> run_as_service(std::string_view name, ServiceBody body) {
    auto wide = win32::to_utf16(name);
    if (!wide) return ServiceRunError{.kind = ServiceRunError::Kind::os_error, .os_error = OsError{ERROR_INVALID_NAME}};
    g_name = new std::wstring(std::move(*wide));
    g_body = new ServiceBody(std::move(body));
    const SERVICE_TABLE_ENTRYW table[] = {
        {g_name->data(), &service_main},
        {nullptr, nullptr},
    };
    // Returns only when the manager did not start this process, or once every
    // service of the process has reported STOPPED, which ends it first.
    if (!StartServiceCtrlDispatcherW(table)) {
        const OsError error = last_os_error();
        if (error.code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            return ServiceRunError{.kind = ServiceRunError::Kind::no_manager, .os_error = {}};
        }
        return ServiceRunError{.kind = ServiceRunError::Kind::os_error, .os_error = error};
    }
    return {};
}

Result<void> report_running(std::string_view /*status*/, StopHandler on_stop) {
    {
        std::lock_guard lock(stop_state().mutex);
        stop_state().on_stop = std::move(on_stop);
    }
    if (!set_status(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, NO_ERROR)) return last_os_error();
    return {};
}

void report_stopped() {
    claim_the_end();
    (void)set_status(SERVICE_STOPPED, 0, NO_ERROR);  // the process ends next either way
    end_process(0);
}

std::optional<std::chrono::microseconds> watchdog_interval() { return std::nullopt; }

void report_alive() noexcept {}

void report_failure(OsError error, std::string_view line) {
    claim_the_end();
    // No allocation: this is also how the service ends when memory has run out.
    std::fwrite(line.data(), 1, line.size(), stderr);  // a service has no console: ignored
    std::fputc('\n', stderr);
    const DWORD code = error.code == 0 ? ERROR_INTERNAL_ERROR : error.code;
    (void)set_status(SERVICE_STOPPED, 0, code);  // the process ends next either way
    end_process(code);
}

std::optional<DescriptorStore> descriptor_store() { return std::nullopt; }

}  // namespace quorvex::platform
