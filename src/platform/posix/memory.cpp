#include "platform/memory.hpp"

// Any C library header defines __GLIBC__ on glibc; without one, the test below
// would be false and the calls it guards left out.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvex::platform {

void return_free_memory() noexcept {
#if defined(__GLIBC__)
    // glibc returns only the top of the heap by itself; free pages in the middle
    // stay resident until asked for.
    ::malloc_trim(0);
#endif
}

}  // namespace quorvex::platform
