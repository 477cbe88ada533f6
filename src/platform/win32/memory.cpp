#include "platform/memory.hpp"

#include <windows.h>

namespace quorvex::platform {

void return_free_memory() noexcept {
    // Coalesces the process heap's free blocks and decommits what it can.
    (void)HeapCompact(GetProcessHeap(), 0);
}

}  // namespace quorvex::platform
