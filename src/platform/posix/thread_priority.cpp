#include "platform/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace quorvex::platform {

void lower_current_thread_priority() noexcept {
    // On Linux the nice value belongs to the thread, not the process, when it
    // is addressed by thread id.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

}  // namespace quorvex::platform
