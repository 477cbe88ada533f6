#pragma once

// Handing freed memory back to the system. The allocator keeps what a large
// reply or a burst of log lines once needed; after such peaks the service gives
// it back, so that its resident size returns to its idle size.

namespace quorvex::platform {

// Returns the allocator's free memory to the system, where it can.
void return_free_memory() noexcept;

}  // namespace quorvex::platform
