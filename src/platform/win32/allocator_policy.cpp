#include "platform/allocator_policy.hpp"

namespace quorvex::platform {

// The Windows heap serves large blocks from separate virtual allocations by
// itself, and frees them back to the system.
void keep_large_blocks_returnable() noexcept {}

}  // namespace quorvex::platform
