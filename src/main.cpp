#include "service/windows/service_host.hpp"

// The program runs only as a service: its command line is ignored.
int main() { return quorvex::service::run_service(); }
