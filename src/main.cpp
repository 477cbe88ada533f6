#include <string>
#include <vector>

#include "service/windows/service_host.hpp"

// The program runs only as a service; of its command line it answers --version
// and --help, and ignores everything else.
int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (const auto exit_code = quorvex::service::answer_option(arguments)) return *exit_code;
    return quorvex::service::run_service();
}
