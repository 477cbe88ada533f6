#pragma once

// How the allocator serves the service's large blocks (log snapshots of up to
// 6.4 MiB, start bodies of up to 1 MiB), so that memory a burst of clients made
// the service take goes back to the system once they have gone.

namespace quorvex::platform {

// Large blocks come straight from the system and go back to it when freed.
// glibc otherwise raises the size it maps separately to the largest block ever
// freed, and later large blocks land in the heap between small long-lived ones
// (the log ring's entries), where freeing them leaves holes that stay resident.
// Call once at start-up, before any thread starts.
void keep_large_blocks_returnable() noexcept;

}  // namespace quorvex::platform
