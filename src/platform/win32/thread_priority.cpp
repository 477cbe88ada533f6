/*
 * Puts the calling thread at the lowest priority and ignores a failure.
 */
#include "platform/thread_priority.hpp"

#include <windows.h>

namespace quorvex::platform {

void lower_current_thread_priority() noexcept {
    (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_LOWEST);
}

}  // namespace quorvex::platform
