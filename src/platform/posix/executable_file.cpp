#include "platform/executable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvex::platform {

Result<ExecutableFile> ExecutableFile::open(std::string_view path) {
    const std::string name(path);
    if (name.find('\0') != std::string::npos) return OsError{ENOENT};

    // O_NONBLOCK keeps a FIFO at `path` from blocking the caller until some
    // writer appears; it does not change reads of a regular file.
    NativeHandle handle{::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (!handle) return last_os_error();

    // Only a regular file can be executed, and a device such as /dev/zero would
    // keep the hashing caller busy for ever.
    struct stat status {};
    if (::fstat(handle.get(), &status) != 0) return last_os_error();
    if (S_ISDIR(status.st_mode)) return OsError{EISDIR};
    if (!S_ISREG(status.st_mode)) return OsError{EACCES};
    return ExecutableFile(std::move(handle));
}

Result<std::size_t> ExecutableFile::read(std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t count = ::read(handle_.get(), buffer.data(), buffer.size());
        if (count >= 0) {
            return Result<std::size_t>(boost::system::in_place_value, static_cast<std::size_t>(count));
        }
        if (errno != EINTR) return last_os_error();
    }
}

}  // namespace quorvex::platform
