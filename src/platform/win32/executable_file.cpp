// The Win32 side of the file a start names: a path is looked at before it is
// opened, only a local disk file that is a PE image is opened for hashing, and
// it stays unwritable while the gate holds it.

#include "platform/executable_file.hpp"

#include <winsock2.h>  // before windows.h, as Winsock requires (caller_token.hpp)

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/win32/caller_token.hpp"
#include "platform/win32/text_encoding.hpp"
#include "platform/windows_path.hpp"

namespace quorvex::platform {

namespace {

OpenFailure failure(OpenFailure::Kind kind, OsError error) { return OpenFailure{kind, error}; }

// Whether the file begins with the DOS header's "MZ", the mark of every PE image.
// The position is back at the start afterwards, so the hash covers every byte.
Result<bool> starts_as_pe_image(HANDLE file) {
    std::array<char, 2> mark{};
    DWORD done = 0;
    if (!ReadFile(file, mark.data(), static_cast<DWORD>(mark.size()), &done, nullptr)) return last_os_error();
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN)) return last_os_error();
    return Result<bool>(boost::system::in_place_value, done == mark.size() && mark[0] == 'M' && mark[1] == 'Z');
}

// Acts with the rights of an impersonation token on this thread for as long as
// it lives, and gives the thread back its own (the service's) when it ends.
class Impersonation {
public:
    explicit Impersonation(HANDLE token) : started_(SetThreadToken(nullptr, token) != FALSE) {
        if (!started_) error_ = last_os_error();
    }
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    // Reverted even when the start failed, since the thread's token is then
    // unknown. A thread that cannot be given back the service's rights would go
    // on serving as the caller, or with less than it needs: the process ends
    // here, and the control manager's recovery actions start it again.
    ~Impersonation() {
        if (RevertToSelf()) return;
        const DWORD error = GetLastError();
        std::fprintf(stderr, "Error: a thread could not stop acting as a caller (os error %lu); ending the service\n",
                     static_cast<unsigned long>(error));
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), error != 0 ? error : static_cast<DWORD>(ERROR_CANNOT_IMPERSONATE));
    }
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] OsError error() const { return error_; }

private:
    bool started_;
    OsError error_;
};

// A look at what a path names, with no access to its data: the handle may read
// the attributes only (which CreateFile asks for on every open anyway). Backup
// semantics let a folder be opened too, so that it is told apart and refused
// like every other thing that is no file. Identification-only quality of
// service keeps a named pipe server behind the path from acting with the
// service's rights (or the caller's).
Result<NativeHandle> open_to_look(const std::wstring& path) {
    NativeHandle file(CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (!file) return last_os_error();
    return file;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Looks at `path`, then opens for reading only a disk file (of `size` bytes,
// when a size is asked for), with the rights in force on this thread. A device
// (NUL, CON, COM1, a pipe) or a folder is never opened for reading: that could
// have effects of its own, and reading a device could block the hashing caller
// for ever. The handle for reading is made from the one looked at, so that it is
// the same file whatever the path names by now; read sharing only, so that while
// it is open nobody can write the file, delete it or rename it, and the bytes
// that are hashed are the bytes that the core is created from. Not inheritable.
boost::system::result<NativeHandle, OpenFailure> open_regular_file(const std::wstring& path,
                                                                   std::optional<std::uint64_t> size) {
    using Kind = OpenFailure::Kind;
    Result<NativeHandle> seen = open_to_look(path);
    if (!seen) return failure(Kind::unreadable, seen.error());
    if (GetFileType(seen->get()) != FILE_TYPE_DISK) return failure(Kind::unreadable, OsError{ERROR_ACCESS_DENIED});
    BY_HANDLE_FILE_INFORMATION seen_information{};
    if (!GetFileInformationByHandle(seen->get(), &seen_information)) {
        return failure(Kind::unreadable, last_os_error());
    }
    if ((seen_information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return failure(Kind::unreadable, OsError{ERROR_ACCESS_DENIED});
    }
    const std::uint64_t seen_size =
        (std::uint64_t{seen_information.nFileSizeHigh} << 32) | std::uint64_t{seen_information.nFileSizeLow};
    if (size && seen_size != *size) return failure(Kind::unreadable, OsError{ERROR_ACCESS_DENIED});

    NativeHandle file(ReOpenFile(seen->get(), GENERIC_READ, FILE_SHARE_READ, FILE_FLAG_SEQUENTIAL_SCAN));
    if (!file) return failure(Kind::unreadable, last_os_error());
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file.get(), &information)) return failure(Kind::unreadable, last_os_error());
    if (!same_file(information, seen_information)) return failure(Kind::unreadable, OsError{ERROR_ACCESS_DENIED});
    return file;
}

// The open that both `open` and `open_as` make: the path is judged first, then
// `create` opens it (see open_regular_file), then the checks run with the
// service's own rights.
template <class Create>
boost::system::result<NativeHandle, OpenFailure> open_checked(std::string_view path, Create create) {
    using Kind = OpenFailure::Kind;
    // Decided on the text alone: even a failed open of a share would already have
    // signed the service (or the caller it acts as) in to the server.
    if (!is_local_windows_path(path)) return failure(Kind::not_local, OsError{ERROR_ACCESS_DENIED});
    const auto wide_path = win32::to_utf16(path);
    if (!wide_path || wide_path->empty()) return failure(Kind::unreadable, OsError{ERROR_INVALID_NAME});

    boost::system::result<NativeHandle, OpenFailure> file = create(*wide_path);
    if (!file) return file.error();

    // CreateProcess would refuse anything else with ERROR_BAD_EXE_FORMAT; saying
    // so before hashing keeps the digest of a readable data file unknown.
    auto is_image = starts_as_pe_image(file->get());
    if (!is_image) return failure(Kind::unreadable, is_image.error());
    if (!*is_image) return failure(Kind::not_executable, OsError{ERROR_BAD_EXE_FORMAT});
    return std::move(*file);
}

}  // namespace

boost::system::result<ExecutableFile, OpenFailure> ExecutableFile::open(std::string_view path,
                                                                        std::optional<std::uint64_t> size) {
    auto file =
        open_checked(path, [size](const std::wstring& wide_path) { return open_regular_file(wide_path, size); });
    if (!file) return file.error();
    return ExecutableFile(std::move(*file));
}

boost::system::result<ExecutableFile, OpenFailure> ExecutableFile::open_as(const CallerCredentials* credentials,
                                                                           std::string_view path) {
    if (credentials == nullptr) return failure(OpenFailure::Kind::unreadable, OsError{ERROR_NO_TOKEN});
    // Only the open itself runs as the caller: the file's handle, once open,
    // grants what it was opened for whoever uses it.
    auto file =
        open_checked(path, [&](const std::wstring& wide_path) -> boost::system::result<NativeHandle, OpenFailure> {
            const Impersonation as_caller(win32::impersonation_token(*credentials));
            if (!as_caller.started()) return failure(OpenFailure::Kind::unreadable, as_caller.error());
            return open_regular_file(wide_path, std::nullopt);
        });
    if (!file) return file.error();
    return ExecutableFile(std::move(*file));
}

Result<std::size_t> ExecutableFile::read(std::span<std::byte> buffer) {
    const auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD));
    DWORD done = 0;
    if (!ReadFile(handle_.get(), buffer.data(), size, &done, nullptr)) return last_os_error();
    return Result<std::size_t>(boost::system::in_place_value, done);
}

}  // namespace quorvex::platform
