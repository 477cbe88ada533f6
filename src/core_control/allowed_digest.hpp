#pragma once

// The one program the service may start, as the build fixed it (see
// cmake/AllowedDigest.cmake).

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvex::core_control {

// The SHA-256 of the one program the service may start, fixed at build time.
inline constexpr std::string_view kAllowedDigest =
#include "allowed_digest.inc"
    ;

// Its size in bytes, where the build hashed the program itself; unknown when
// the digest was given by hand. A file of another size cannot match, and one
// that the caller may not read is then refused without being hashed.
inline constexpr std::optional<std::uint64_t> kAllowedSize =
#include "allowed_size.inc"
    ;

}  // namespace quorvex::core_control
