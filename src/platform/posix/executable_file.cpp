// The POSIX side of the file a start names: a path is looked at before it is
// opened, and only a regular file that only the administrator may change is
// opened for reading, with the rights of whoever the open is for.

#include "platform/executable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/account_facts.hpp"
#include "platform/posix/caller_credentials.hpp"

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

// A look at what a path names, with no open that a driver or a FIFO could
// notice: an O_PATH descriptor reaches the inode and nothing behind it (a
// device's open routine never runs, a FIFO never counts a reader). Symbolic
// links are followed, as a client that names one expects.
constexpr int kLookFlags = O_PATH | O_CLOEXEC;
// Only a regular file is ever opened for reading, so no flag here is about devices.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY;

// This thread's file-system identity and groups switched to a caller's while it
// lives. The kernel keeps credentials per thread; the raw system calls change
// only this thread's (glibc's wrappers of setgroups would change every
// thread's), and so the threads that serve connections keep the service's.
// Dropping the file-system uid from 0 also drops this thread's right to
// override permissions, and taking 0 back restores it. The open is checked by
// the kernel against the identity in force at that moment, so what the
// descriptor reaches is what the caller could reach: no check-then-use gap.
class ActingAsCaller {
public:
    ActingAsCaller(std::uint32_t uid, const AccountGroups& caller) {
        const long count = ::syscall(SYS_getgroups, 0, nullptr);
        if (count < 0) return;
        saved_groups_.resize(static_cast<std::size_t>(count));
        if (::syscall(SYS_getgroups, count, saved_groups_.data()) != count) return;
        saved_uid_ = static_cast<uid_t>(::syscall(SYS_setfsuid, -1));
        saved_gid_ = static_cast<gid_t>(::syscall(SYS_setfsgid, -1));
        const std::vector<gid_t> groups(caller.supplementary.begin(), caller.supplementary.end());
        if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return;
        switched_ = true;  // from here on, the destructor must restore
        ::syscall(SYS_setfsgid, caller.gid);
        ::syscall(SYS_setfsuid, uid);
        // setfsuid and setfsgid report no failure: ask for the identity in force.
        acting_ = static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) == uid &&
                  static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) == caller.gid;
    }
    ActingAsCaller(const ActingAsCaller&) = delete;
    ActingAsCaller& operator=(const ActingAsCaller&) = delete;
    ~ActingAsCaller() {
        if (!switched_) return;
        ::syscall(SYS_setfsuid, saved_uid_);
        ::syscall(SYS_setfsgid, saved_gid_);
        const bool restored = ::syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data()) == 0 &&
                              static_cast<uid_t>(::syscall(SYS_setfsuid, -1)) == saved_uid_ &&
                              static_cast<gid_t>(::syscall(SYS_setfsgid, -1)) == saved_gid_;
        if (!restored) {
            // A hashing thread left with a caller's identity would open the next
            // start's file with the wrong rights: better no service at all.
            std::fputs("quorvex-helper: could not take back the service's own identity after acting as a caller\n",
                       stderr);
            std::abort();
        }
    }

    // The caller's identity is in force.
    [[nodiscard]] bool acting() const { return acting_; }

private:
    std::vector<gid_t> saved_groups_;
    uid_t saved_uid_ = 0;
    gid_t saved_gid_ = 0;
    bool switched_ = false;
    bool acting_ = false;
};

// Opens `name` for reading only once a look has shown a regular file (of
// `size` bytes, when a size is asked for). The permission checks of both steps
// are those of the identity in force on this thread.
boost::system::result<NativeHandle, OpenFailure> open_regular_file(const std::string& name,
                                                                   std::optional<std::uint64_t> size);

// The descriptor of a file that could run, or why it could not.
boost::system::result<NativeHandle, OpenFailure> checked_file(NativeHandle handle);

}  // namespace

boost::system::result<ExecutableFile, OpenFailure> ExecutableFile::open(std::string_view path,
                                                                        std::optional<std::uint64_t> size) {
    using Kind = OpenFailure::Kind;
    const std::string name(path);
    if (name.find('\0') != std::string::npos) return failure(Kind::unreadable, OsError{ENOENT});
    auto handle = open_regular_file(name, size);
    if (!handle) return handle.error();
    auto checked = checked_file(std::move(*handle));
    if (!checked) return checked.error();
    return ExecutableFile(std::move(*checked));
}

boost::system::result<ExecutableFile, OpenFailure> ExecutableFile::open_as(const CallerCredentials* credentials,
                                                                           std::string_view path) {
    using Kind = OpenFailure::Kind;
    if (credentials == nullptr) return failure(Kind::unreadable, OsError{EACCES});
    // The service's own account (root, as a rule) has the service's rights.
    if (credentials->uid == ::geteuid()) return open(path);
    // An account that the database does not know has no groups to act with.
    AccountGroups groups;
    if (!account_groups(credentials->uid, groups)) return failure(Kind::unreadable, OsError{EACCES});
    const std::string name(path);
    if (name.find('\0') != std::string::npos) return failure(Kind::unreadable, OsError{ENOENT});
    boost::system::result<NativeHandle, OpenFailure> handle = failure(Kind::unreadable, OsError{EPERM});
    {
        const ActingAsCaller as_caller(credentials->uid, groups);
        if (!as_caller.acting()) return failure(Kind::unreadable, OsError{EPERM});
        handle = open_regular_file(name, std::nullopt);
    }
    if (!handle) return handle.error();
    auto checked = checked_file(std::move(*handle));
    if (!checked) return checked.error();
    return ExecutableFile(std::move(*checked));
}

namespace {

boost::system::result<NativeHandle, OpenFailure> open_regular_file(const std::string& name,
                                                                   std::optional<std::uint64_t> size) {
    using Kind = OpenFailure::Kind;
    const NativeHandle seen{::open(name.c_str(), kLookFlags)};
    if (!seen) return failure(Kind::unreadable, last_os_error());
    struct stat seen_status {};
    if (::fstat(seen.get(), &seen_status) != 0) return failure(Kind::unreadable, last_os_error());
    // Only a regular file can be executed. Opening anything else could have
    // effects of its own (a watchdog armed, a tape rewound, a FIFO's writer
    // let through), and a device such as /dev/zero would keep the hashing
    // caller busy for ever.
    if (S_ISDIR(seen_status.st_mode)) return failure(Kind::unreadable, OsError{EISDIR});
    if (!S_ISREG(seen_status.st_mode)) return failure(Kind::unreadable, OsError{EACCES});
    if (size && static_cast<std::uint64_t>(seen_status.st_size) != *size) {
        return failure(Kind::unreadable, OsError{EACCES});
    }
    // Reopened through the descriptor rather than the path, so that what is
    // opened is the inode just looked at, whatever the path names by now. The
    // kernel checks the open against the file's permissions as for a path.
    // Without /proc nothing can be reopened, and every file is unreadable.
    const std::string reopen = "/proc/self/fd/" + std::to_string(seen.get());
    NativeHandle handle{::open(reopen.c_str(), kReadFlags)};
    if (!handle) return failure(Kind::unreadable, last_os_error());
    struct stat status {};
    if (::fstat(handle.get(), &status) != 0) return failure(Kind::unreadable, last_os_error());
    // /proc could be something else mounted there, naming other files.
    if (status.st_dev != seen_status.st_dev || status.st_ino != seen_status.st_ino) {
        return failure(Kind::unreadable, OsError{EACCES});
    }
    return handle;
}

boost::system::result<NativeHandle, OpenFailure> checked_file(NativeHandle handle) {
    using Kind = OpenFailure::Kind;

    struct stat status {};
    if (::fstat(handle.get(), &status) != 0) return failure(Kind::unreadable, last_os_error());

    if (!only_administrator_may_change(status)) return failure(Kind::changeable_by_others, OsError{EPERM});
    // The start would fail with EACCES for a file that nobody may execute; saying
    // so now keeps the digest of a readable-only file (a secret, say) unknown.
    if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return failure(Kind::not_executable, OsError{EACCES});
    return handle;
}

}  // namespace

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
