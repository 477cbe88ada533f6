#pragma once

// The service host: the hand-over to the control manager, the service's main
// routine and its control handler.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::service_host {

inline constexpr const char* kServiceName = "QuorvexHelperService";

// The two options the program answers without a service manager: `--version`
// (the version and the allowed digest) and `--help`. Returns the exit code when
// `arguments` (the command line without the program name) is one of them; every
// other command line runs the service, which ignores it.
std::optional<int> answer_option(const std::vector<std::string>& arguments);

// The program entry's whole work: runs the control manager's dispatcher and
// returns the process exit code (1, after an "Error: " line, when the process was
// not started by a control manager).
int run_service();

// The service's main routine: the runtime, the running report, then the control
// API until it ends.
void service_entry(std::vector<std::string> arguments);

std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t event_type, void* event_data, void* context);

}  // namespace quorvex::service_host
