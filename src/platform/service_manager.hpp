#pragma once

// The three calls through which a service talks to its control manager
// (dispatcher, handler registration, status report), plus process exit.
// Windows: the service control manager. POSIX: a systemd-style manager that
// speaks the readiness protocol over the datagram socket named by NOTIFY_SOCKET,
// with SIGTERM/SIGINT delivered as Stop and SIGHUP as parameter change.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quorvex::platform {

// Control codes and replies of the control manager's protocol.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlParamChange = 6;
inline constexpr std::uint32_t kServiceControlPreshutdown = 15;

inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceAcceptStop = 1;

// The seven fields of a status report, in the control manager's order.
struct ServiceStatus {
    std::uint32_t service_type = 0;
    std::uint32_t current_state = 0;
    std::uint32_t controls_accepted = 0;
    std::uint32_t win32_exit_code = 0;
    std::uint32_t service_specific_exit_code = 0;
    std::uint32_t checkpoint = 0;
    std::uint32_t wait_hint = 0;
};

// The service's main routine; receives the start arguments as UTF-8 texts.
using ServiceMain = void (*)(std::vector<std::string> arguments);

// Called on the dispatcher thread (the process's main thread) for every control.
using ControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                         void* context);

// Opaque token that a status report is addressed with; never closed.
struct StatusHandle {
    std::uintptr_t value = 0;
};

// Hands the calling thread to the control manager. Blocks while the service
// runs; calls `service_main` on a thread of its own. Fails at once with 1063
// when the process was not started by a control manager.
Result<void> run_service_dispatcher(std::string_view service_name, ServiceMain service_main);

Result<StatusHandle> register_service_control_handler(std::string_view service_name, ControlHandler handler,
                                                      void* context);

Result<void> set_service_status(StatusHandle handle, const ServiceStatus& status);

// Ends the process with `exit_code` after flushing standard output, without
// running destructors of objects that other threads may still be using.
[[noreturn]] void exit_process(std::uint32_t exit_code);

// Ends the process at once for a broken invariant or a listener that cannot be set up.
[[noreturn]] void abort_process();

}  // namespace quorvex::platform
