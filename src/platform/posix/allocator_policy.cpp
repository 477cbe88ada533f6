#include "platform/allocator_policy.hpp"

// Any C library header defines __GLIBC__ on glibc; without one, the test below
// would be false and the calls it guards left out.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvex::platform {

void keep_large_blocks_returnable() noexcept {
#if defined(__GLIBC__)
    // glibc's initial threshold; setting it turns its growth off.
    constexpr int kLargeBlock = 128 * 1024;
    (void)::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
#endif
}

}  // namespace quorvex::platform
