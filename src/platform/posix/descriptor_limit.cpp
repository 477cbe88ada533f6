#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

namespace quorvex::platform {

std::optional<std::uint64_t> raise_descriptor_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Refused (a hard limit of RLIM_INFINITY that the kernel's nr_open
        // caps, say): the soft limit stays, and it is what counts.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace quorvex::platform
