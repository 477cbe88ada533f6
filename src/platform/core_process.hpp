#pragma once

// Creating the core process, ending it (also one that another instance of the
// service started and handed over), and the pipe that carries its standard error.

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/executable_file.hpp"
#include "platform/native_handle.hpp"
#include "platform/result.hpp"

namespace quorvex::platform {

// A started core. Destroying it closes its handles but does not end the process.
class CoreProcess {
public:
    CoreProcess() = default;
    CoreProcess(NativeHandle process, NativeHandle thread, int process_id)
        : process_(std::move(process)), thread_(std::move(thread)), process_id_(process_id) {}

    // A core that another instance of the service started and handed over, known
    // by its handle alone (Linux: a pidfd; Windows: a process handle). It is not
    // a child of this process: ending it never reaps it.
    static CoreProcess adopt(NativeHandle process) {
        CoreProcess core;
        core.process_ = std::move(process);
        core.adopted_ = true;
        return core;
    }

    // Ends the process with exit code 1 (Linux: SIGKILL) and waits, without a time
    // limit, until it has ended. Failures (access denied, already ended) change
    // nothing. A second call ends nothing: Linux has reaped the child and
    // forgotten it (its number may name another process by then), so it
    // touches no process; Windows keeps the handle of the ended process, which
    // names no other, and terminating it again fails and changes nothing.
    void terminate_and_wait();

    // Whether the process has ended, or ends within `grace`, without reaping
    // it. False when there is no process to ask about.
    [[nodiscard]] bool has_ended(std::chrono::milliseconds grace) const;

    // Gives up the process without ending it: returns its handle (see `adopt`)
    // and forgets it. Linux: the caller must see that someone reaps a child.
    NativeHandle release();

    // The handle `release` would give up; empty on Linux kernels without pidfds.
    [[nodiscard]] const NativeHandle& handle() const { return process_; }
    // 0 for an adopted core and once the core has been released; Linux also
    // once it has been ended, since its number may then name another process.
    [[nodiscard]] int process_id() const { return process_id_; }

private:
    NativeHandle process_;  // Linux: a pidfd, which names this process even after its number is reused
    NativeHandle thread_;   // Windows: the primary thread, only ever closed
    int process_id_ = 0;
    bool adopted_ = false;
};

struct SpawnedCore {
    CoreProcess process;
    // The read end of the pipe that carries the core's standard error, for
    // CoreOutput (POSIX: a descriptor that may be made non-blocking; Windows:
    // the server end of a named pipe, opened for overlapped reads). End of
    // stream comes once every writer has closed its end, the core's
    // descendants included.
    NativeHandle standard_error;
};

struct SpawnError {
    enum class Kind {
        os_error,        // the system could not create the process
        image_mismatch,  // the created process does not run the file that was hashed
    };
    Kind kind = Kind::os_error;
    OsError os_error;
};

// Everything that creating one core takes from the system short of the process
// itself: its standard-error pipe and the channel that reports a failed exec,
// the child's stack (Linux); the cores' job, the pipe and the inheritable standard
// handles (Windows). Acquired before the running core is ended, so that a start
// that lacks descriptors or memory fails with the running core still running.
// Released unused if it goes without a spawn.
class CoreLaunch {
public:
    struct Resources;  // per operating system

    explicit CoreLaunch(std::unique_ptr<Resources> resources);
    CoreLaunch(CoreLaunch&&) noexcept;
    CoreLaunch& operator=(CoreLaunch&&) noexcept;
    // Defined where Resources is complete (clang-tidy's suggestion to default it
    // here would need the definition of every system's Resources in this header).
    ~CoreLaunch();  // NOLINT(performance-trivially-destructible)

    Resources& resources() { return *resources_; }

private:
    std::unique_ptr<Resources> resources_;
};

// Acquires what starting `image` (opened at `path`) with `arg` as its one
// argument needs. `arg` must not contain a NUL; the caller checks that.
boost::system::result<CoreLaunch, SpawnError> prepare_core(const ExecutableFile& image, std::string_view path,
                                                           std::string_view arg);

// Starts `image`, the file `launch` was prepared for, with standard input and
// output inherited and standard error on the prepared pipe. The core inherits
// nothing else of the service: no listener, no connection, no other core's pipe.
boost::system::result<SpawnedCore, SpawnError> spawn_core(CoreLaunch launch, const ExecutableFile& image);

// Cores that an earlier instance of the service started and that outlived it,
// found without that instance's help (no descriptor store, or a store that the
// manager emptied), oldest first, each as a handle that CoreProcess::adopt takes.
// Only processes that this service started are ever returned: nothing when it
// cannot tell. Linux: the processes of the service's own cgroup whose parent is
// outside it. Windows: the processes in the service's job object.
std::vector<NativeHandle> find_left_over_cores();

// Whether two process handles (Linux: pidfds) name the same process.
bool is_same_process(const NativeHandle& first, const NativeHandle& second);

}  // namespace quorvex::platform
