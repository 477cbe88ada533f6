#include "platform/descriptor_limit.hpp"

namespace quorvex::platform {

// Windows bounds handles by memory, not by a per-process count to raise.
std::optional<std::uint64_t> raise_descriptor_limit() noexcept { return std::nullopt; }

}  // namespace quorvex::platform
