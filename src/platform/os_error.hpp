#pragma once

#include <cstdint>
#include <string>

namespace quorvex::platform {

// An error code as the operating system reports it: an errno value on POSIX,
// a GetLastError / WSAGetLastError value on Windows.
struct OsError {
    std::uint32_t code = 0;
};

// Out of memory, in the system's own numbering.
#ifdef _WIN32
inline constexpr std::uint32_t kErrorOutOfMemory = 14;  // ERROR_OUTOFMEMORY
#else
inline constexpr std::uint32_t kErrorOutOfMemory = 12;  // ENOMEM
#endif

// The system's text for `error`, trailing white space removed, followed by
// " (os error N)". Every platform error that reaches a client, the log ring or
// standard error is rendered this way.
std::string describe(OsError error);

// The error of the last failed system call on the calling thread.
OsError last_os_error();

}  // namespace quorvex::platform
