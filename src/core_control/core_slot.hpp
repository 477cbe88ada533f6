#pragma once

// The core slot: the one process-wide holder of the running core.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core_process.hpp"
#include "platform/executable_file.hpp"

namespace quorvex::core_control {

struct CoreStartOutcome {
    enum class Kind {
        started,         // the core runs; the reply body is empty
        failed,          // `text` tells why; it is also in the log ring
        image_mismatch,  // the system started another file than the one hashed
    };
    Kind kind = Kind::started;
    std::string text;
};

class CoreSlot {
public:
    // Ends the core in the slot, if any, and waits for its end. Always "".
    std::string stop_core();

    // Ends the running core, then starts `image` (opened at `path`) with its one
    // argument `arg` and its standard error captured into the log ring. One hold
    // of the lock covers both, so overlapping starts run one after the other and
    // at most one core ever runs.
    CoreStartOutcome start_core(const platform::ExecutableFile& image, std::string_view path, std::string_view arg);

private:
    void stop_locked();

    std::mutex mutex_;  // taken before the log ring's lock, never after it
    std::optional<platform::CoreProcess> core_;
};

// The process-wide slot, created on first use and never freed.
CoreSlot& core_slot();

std::string stop_core();

}  // namespace quorvex::core_control
