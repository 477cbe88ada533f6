#pragma once

// The service host: runs the service under its manager, reports it ready once
// it serves, and ends it on a stop or when it can no longer serve.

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

// The program entry's whole work: runs the service under its manager. Returns
// the process exit code only when no manager started the process: 1, after an
// "Error: " line. Otherwise the process ends from inside the service.
int run_service();

}  // namespace quorvex::service_host
