#pragma once

// How the service meets whatever runs it, in the service's own words: run as a
// service, say that it serves, learn of a stop, say that it has stopped or why
// it cannot serve, keep descriptors across a restart where it can, and tell a
// watchdog that it is still alive.
// Linux: a systemd-style manager through the readiness protocol on the datagram
// socket named by NOTIFY_SOCKET, with SIGTERM and SIGINT as Stop.
// Windows: the service control manager.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "platform/native_handle.hpp"
#include "platform/result.hpp"

namespace quorvex::platform {

// The service's main routine. It runs on a thread of its own and never returns:
// it ends the process through report_stopped or report_failure.
using ServiceBody = std::function<void()>;

// What a Stop request does. Called at most once, on a thread that is not the
// body's, while the body's threads go on running; it ends the process through
// report_stopped.
using StopHandler = std::function<void()>;

// Why run_as_service returned instead of running the service.
struct ServiceRunError {
    enum class Kind {
        no_manager,  // no service manager started this process
        os_error,    // the system refused what running as a service takes
    };
    Kind kind = Kind::os_error;
    OsError os_error;  // what the system said, for os_error only
};

// The one line that tells why, without "Error: " and the line feed. A process
// that no manager started gets the same text on every system (Windows: the
// system's own text for ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
std::string describe(const ServiceRunError& error);

// Hands the calling thread to the manager and runs `body` under the service
// name `name`. Returns only when it could not: when no manager started the
// process, nothing has been started. On Linux it also takes the descriptors
// that the manager passed (DescriptorStore::take_passed) before any thread
// exists.
boost::system::result<void, ServiceRunError> run_as_service(std::string_view name, ServiceBody body);

// Tells the manager that the service serves, and from now on accepts Stop,
// which calls `on_stop`. Call it only once the service can answer requests.
// `status` is a one-line text for people (Linux: STATUS=).
// A Stop that comes before this report ends the process as report_stopped does.
Result<void> report_running(std::string_view status, StopHandler on_stop);

// How often the manager wants to hear that the service is alive, or nothing
// when it watches nothing. Linux: WATCHDOG_USEC, read by run_as_service before
// any thread exists, and only when WATCHDOG_PID is unset or names this process;
// the manager restarts a service that stays silent for that long. Windows: the
// service control manager has no watchdog, so never anything.
std::optional<std::chrono::microseconds> watchdog_interval();

// Tells the manager's watchdog that the service is alive (Linux: WATCHDOG=1).
// Allocates nothing; failures are ignored, as a missed report only brings the
// restart nearer. Windows: nothing to tell.
void report_alive() noexcept;

// Tells the manager that the service has stopped as asked and ends the process
// at once with code 0. The body's frame is never unwound and no destructor runs
// while another thread of the service runs: those threads may be using every
// object the body made. Linux: STOPPING=1, then _exit. Windows: SERVICE_STOPPED
// with exit code 0, then ExitProcess, which ends the other threads first.
[[noreturn]] void report_stopped();

// The service cannot serve (any more): writes `line` and a line feed to
// standard error, tells the manager why and ends the process at once with a
// non-zero code, never running a destructor. Linux: STATUS=`line` and
// ERRNO=`error`, exit code 1. Windows: SERVICE_STOPPED with `error` as the
// Win32 exit code, which is also the process's exit code. Ends the process as
// report_stopped does.
// The first of report_stopped and report_failure to be called wins; a later
// caller waits for the process to end. Nothing on the way allocates, so a
// failure for want of memory is still told: a line longer than 1 KiB is cut.
[[noreturn]] void report_failure(OsError error, std::string_view line);

// A descriptor that the manager keeps for the service across its restart,
// under a name of at most 255 characters without ':' or control characters.
struct StoredDescriptorRef {
    std::string_view name;
    NativeHandle::native_type handle;
};

struct StoredDescriptor {
    std::string name;
    NativeHandle handle;
};

// The manager's store of descriptors that it keeps for the service across a
// restart (Linux: a systemd-style manager's, FileDescriptorStoreMax= in the
// unit). Each member may be called on any thread.
struct DescriptorStore {
    // Hands the manager copies of `descriptors` to keep while the service
    // restarts (Linux: FDSTORE=1 with FDNAME= and the descriptor on the
    // datagram, one datagram per descriptor). The service still owns its own
    // copies.
    std::function<Result<void>(std::span<const StoredDescriptorRef> descriptors)> keep;
    // Asks the manager to drop what it keeps under each of `names` (Linux:
    // FDSTOREREMOVE=1 with FDNAME=).
    std::function<Result<void>(std::span<const std::string_view> names)> remove;
    // The descriptors that the manager passed at start (Linux: LISTEN_FDS from
    // 3 on, named by LISTEN_FDNAMES, ignored unless LISTEN_PID is this process),
    // close-on-exec. The first call takes them; later calls return nothing.
    // The manager keeps its own copies until they are removed.
    std::function<std::vector<StoredDescriptor>()> take_passed;
};

// The store of the manager that runs this service; nothing where there is
// none: the Windows service control manager keeps no descriptors, and no
// manager at all has started a process that run_as_service refused.
std::optional<DescriptorStore> descriptor_store();

}  // namespace quorvex::platform
