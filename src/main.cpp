#include <string>
#include <vector>

#include "service_host/service_host.hpp"

// The program runs only as a service; of its command line it answers --version
// and --help, and ignores everything else.
int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (const auto exit_code = quorvex::service_host::answer_option(arguments)) return *exit_code;
    return quorvex::service_host::run_service();
}
