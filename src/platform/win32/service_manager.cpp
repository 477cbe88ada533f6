#include "platform/service_manager.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/win32/text_encoding.hpp"

namespace quorvex::platform {

namespace {

// The control manager calls the main routine without a context pointer, so the
// routine that the dispatcher was given waits here. It is written once, before
// the dispatcher starts, and only read afterwards.
ServiceMain g_service_main = nullptr;

void WINAPI service_main_trampoline(DWORD argc, LPWSTR* argv) {
    std::vector<std::string> arguments;
    arguments.reserve(argc);
    for (DWORD i = 0; i < argc; ++i) arguments.push_back(win32::to_utf8(argv[i]));
    g_service_main(std::move(arguments));
}

// What a registered handler is called with; lives as long as the process, like
// the registration itself.
struct HandlerBinding {
    ControlHandler handler;
    void* context;
};

DWORD WINAPI control_trampoline(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
    const auto* binding = static_cast<const HandlerBinding*>(context);
    return binding->handler(control, event_type, event_data, binding->context);
}

}  // namespace

Result<void> run_service_dispatcher(std::string_view service_name, ServiceMain service_main) {
    auto name = win32::to_utf16(service_name);
    if (!name) return OsError{ERROR_INVALID_NAME};
    g_service_main = service_main;
    const SERVICE_TABLE_ENTRYW table[] = {
        {name->data(), &service_main_trampoline},
        {nullptr, nullptr},
    };
    if (!StartServiceCtrlDispatcherW(table)) return last_os_error();
    return {};
}

Result<StatusHandle> register_service_control_handler(std::string_view service_name, ControlHandler handler,
                                                      void* context) {
    auto name = win32::to_utf16(service_name);
    if (!name) return OsError{ERROR_INVALID_NAME};
    auto* binding = new HandlerBinding{handler, context};
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name->c_str(), &control_trampoline, binding);
    if (handle == nullptr) {
        const OsError error = last_os_error();
        delete binding;
        return error;
    }
    return StatusHandle{reinterpret_cast<std::uintptr_t>(handle)};
}

Result<void> set_service_status(StatusHandle handle, const ServiceStatus& status) {
    SERVICE_STATUS report{};
    report.dwServiceType = status.service_type;
    report.dwCurrentState = status.current_state;
    report.dwControlsAccepted = status.controls_accepted;
    report.dwWin32ExitCode = status.win32_exit_code;
    report.dwServiceSpecificExitCode = status.service_specific_exit_code;
    report.dwCheckPoint = status.checkpoint;
    report.dwWaitHint = status.wait_hint;
    // The token is the handle that registration returned, carried as an integer.
    auto* status_handle = reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.value);  // NOLINT(performance-no-int-to-ptr)
    if (!SetServiceStatus(status_handle, &report)) {
        return last_os_error();
    }
    return {};
}

void exit_process(std::uint32_t exit_code) {
    std::cout.flush();
    std::fflush(nullptr);
    ExitProcess(exit_code);
}

void abort_process() {
    std::fflush(nullptr);
    // The status abort() gives, without its message box or extra text, and without
    // running anything that other threads may still be using.
    TerminateProcess(GetCurrentProcess(), 3);
    std::abort();
}

}  // namespace quorvex::platform
