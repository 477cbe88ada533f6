#include "platform/executable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvex::platform {

namespace {

OpenFailure failure(OpenFailure::Kind kind, OsError error) { return OpenFailure{kind, error}; }

// Hashing and starting through one descriptor protects against every change of
// the path, but not against a write into the file itself. Only a file that
// nobody but the administrator may write keeps the bytes that were hashed until
// they run. With POSIX ACLs the group bits are the mask, so an entry that grants
// some user write shows up there too.
bool only_administrator_may_change(const struct stat& status) {
    const bool administrator_owns = status.st_uid == 0 || status.st_uid == ::geteuid();
    return administrator_owns && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

boost::system::result<ExecutableFile, OpenFailure> ExecutableFile::open(std::string_view path) {
    using Kind = OpenFailure::Kind;
    const std::string name(path);
    if (name.find('\0') != std::string::npos) return failure(Kind::unreadable, OsError{ENOENT});

    // O_NONBLOCK keeps a FIFO at `path` from blocking the caller until some
    // writer appears; it does not change reads of a regular file.
    NativeHandle handle{::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (!handle) return failure(Kind::unreadable, last_os_error());

    // Only a regular file can be executed, and a device such as /dev/zero would
    // keep the hashing caller busy for ever.
    struct stat status {};
    if (::fstat(handle.get(), &status) != 0) return failure(Kind::unreadable, last_os_error());
    if (S_ISDIR(status.st_mode)) return failure(Kind::unreadable, OsError{EISDIR});
    if (!S_ISREG(status.st_mode)) return failure(Kind::unreadable, OsError{EACCES});

    if (!only_administrator_may_change(status)) return failure(Kind::changeable_by_others, OsError{EPERM});
    // The start would fail with EACCES for a file that nobody may execute; saying
    // so now keeps the digest of a readable-only file (a secret, say) unknown.
    if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return failure(Kind::not_executable, OsError{EACCES});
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
