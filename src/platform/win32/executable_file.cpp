#include "platform/executable_file.hpp"

#include <windows.h>

#include <algorithm>

#include "platform/win32/text_encoding.hpp"

namespace quorvex::platform {

boost::system::result<ExecutableFile, OpenFailure> ExecutableFile::open(std::string_view path) {
    const auto wide_path = win32::to_utf16(path);
    if (!wide_path || wide_path->empty()) return OpenFailure{OpenFailure::Kind::unreadable, OsError{ERROR_INVALID_NAME}};
    // Read sharing only: while this handle is open nobody can write the file,
    // delete it or rename it, so the bytes that are hashed are the bytes that the
    // core is created from. The handle is not inheritable.
    HANDLE file = CreateFileW(wide_path->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return OpenFailure{OpenFailure::Kind::unreadable, last_os_error()};
    return ExecutableFile(NativeHandle(file));
}

Result<std::size_t> ExecutableFile::read(std::span<std::byte> buffer) {
    const auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    DWORD done = 0;
    if (!ReadFile(handle_.get(), buffer.data(), size, &done, nullptr)) return last_os_error();
    return Result<std::size_t>(boost::system::in_place_value, done);
}

}  // namespace quorvex::platform
