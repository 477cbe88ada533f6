#pragma once

// Creating the core process, ending it, and reading its standard error.

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/executable_file.hpp"
#include "platform/native_handle.hpp"
#include "platform/result.hpp"

namespace quorvex::platform {

// The read end of the pipe that carries a core's standard error.
class PipeReadEnd {
public:
    PipeReadEnd() = default;
    explicit PipeReadEnd(NativeHandle handle) : handle_(std::move(handle)) {}

    // One blocking read of at most buffer.size() bytes. 0 means end of stream:
    // every writer has closed its end (a broken pipe counts as end of stream too).
    Result<std::size_t> read(std::span<std::byte> buffer);

private:
    NativeHandle handle_;
};

// A started core. Releasing it closes its handles but does not end the process.
class CoreProcess {
public:
    CoreProcess() = default;
    CoreProcess(NativeHandle process, NativeHandle thread, int process_id)
        : process_(std::move(process)), thread_(std::move(thread)), process_id_(process_id) {}

    // Ends the process with exit code 1 and waits, without a time limit, until it
    // has ended. Failures (access denied, already ended) change nothing.
    void terminate_and_wait();

    [[nodiscard]] int process_id() const { return process_id_; }

private:
    NativeHandle process_;
    NativeHandle thread_;  // Windows: the primary thread, only ever closed
    int process_id_ = 0;
};

struct SpawnedCore {
    CoreProcess process;
    PipeReadEnd standard_error;
};

struct SpawnError {
    enum class Kind {
        os_error,        // the system could not create the process
        image_mismatch,  // the created process does not run the file that was hashed
    };
    Kind kind = Kind::os_error;
    OsError os_error;
};

// Starts `image` (opened at `path`) with `arg` as its one argument, standard input
// and output inherited, standard error on a new pipe. The core inherits nothing
// else of the service: no listener, no connection, no other core's pipe.
// `arg` must not contain a NUL; the caller checks that.
boost::system::result<SpawnedCore, SpawnError> spawn_core(const ExecutableFile& image, std::string_view path,
                                                          std::string_view arg);

}  // namespace quorvex::platform
