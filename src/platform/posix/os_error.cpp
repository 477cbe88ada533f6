#include "platform/os_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/native_handle.hpp"

namespace quorvex::platform {
namespace {

// strerror_r comes in two shapes: the GNU one returns the text (which may or may
// not live in `buffer`), the XSI one fills `buffer` and returns a status.
[[maybe_unused]] const char* error_text(char* result, const char* /*buffer*/) { return result; }
[[maybe_unused]] const char* error_text(int status, const char* buffer) { return status == 0 ? buffer : nullptr; }

std::string system_text(std::uint32_t code) {
    char buffer[256] = {};
    const char* text = error_text(strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(code);
    return text;
}

}  // namespace

std::string describe(OsError error) {
    std::string text = system_text(error.code);
    const auto end = text.find_last_not_of(" \t\r\n");
    text.erase(end == std::string::npos ? 0 : end + 1);
    text += " (os error ";
    text += std::to_string(error.code);
    text += ')';
    return text;
}

OsError last_os_error() { return OsError{static_cast<std::uint32_t>(errno)}; }

void NativeHandleTraits::close(native_type value) {
    // Linux releases the descriptor even when close reports EINTR, so retrying
    // could close a descriptor that another thread has just been given.
    ::close(value);
}

}  // namespace quorvex::platform
