/*
 * Turns Win32 error codes into one line of UTF-8 text, reads the calling thread's last error, and
 * supplies the close operation for native handles.
 */
#include "platform/os_error.hpp"

#include <windows.h>

#include <string_view>

#include "platform/native_handle.hpp"
#include "platform/win32/text_encoding.hpp"

namespace quorvex::platform {

namespace {

// Frees the buffer that FormatMessageW allocates.
struct LocalBuffer {
    wchar_t* text = nullptr;
    LocalBuffer() = default;
    LocalBuffer(const LocalBuffer&) = delete;
    LocalBuffer& operator=(const LocalBuffer&) = delete;
    ~LocalBuffer() {
        if (text != nullptr) LocalFree(text);
    }
};

std::string system_message(std::uint32_t code) {
    LocalBuffer buffer;
    // With ALLOCATE_BUFFER the API stores a new pointer through this argument, hence the cast;
    // IGNORE_INSERTS leaves sequences such as %1 unexpanded, since no arguments are passed.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer.text), 0, nullptr);
    if (length == 0 || buffer.text == nullptr) return "Unknown error";
    std::wstring_view text(buffer.text, length);
    // System messages end with CR LF (and sometimes blanks); the rendering has one line.
    while (!text.empty() &&
           (text.back() == L' ' || text.back() == L'\t' || text.back() == L'\r' || text.back() == L'\n')) {
        text.remove_suffix(1);
    }
    return win32::to_utf8(text);
}

}  // namespace

// The number stays even when no text is found; on an English system code 5 gives "Access is
// denied. (os error 5)".
std::string describe(OsError error) {
    return system_message(error.code) + " (os error " + std::to_string(error.code) + ")";
}

// Call straight after the failing call, because a later API call on this thread may overwrite the
// value.
OsError last_os_error() { return OsError{GetLastError()}; }

void NativeHandleTraits::close(native_type value) { CloseHandle(value); }

}  // namespace quorvex::platform
