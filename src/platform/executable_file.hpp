#pragma once

// The file that a start request names, opened once: the gate hashes through this
// handle and the core is started from it, so the bytes that run are the bytes that
// were hashed, whatever happens to the path in between. Opening also decides
// whether the file could run at all, before a single byte of it is hashed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/system/result.hpp>

#include "platform/caller_credentials.hpp"
#include "platform/native_handle.hpp"
#include "platform/result.hpp"

namespace quorvex::platform {

// Why a file is turned down before it is hashed.
struct OpenFailure {
    enum class Kind {
        // Missing, not a regular (disk) file, or not readable: the gate refuses it
        // with an empty digest and says nothing more specific.
        unreadable,
        // Windows: a network path or a device namespace. Refused with `error`'s
        // text (access denied) before anything is opened.
        not_local,
        // POSIX: someone other than the administrator may change the file, so its
        // bytes could change between the hash and the start.
        changeable_by_others,
        // It cannot be executed (no execute bit; not a PE image): a failed start,
        // reported with `error`'s text. Its digest is never computed, so the
        // service never tells a client the hash of a file it may not read.
        not_executable,
    };
    Kind kind = Kind::unreadable;
    OsError error;
};

class ExecutableFile {
public:
    // Opens an existing file for reading and checks that it could be started. A
    // path that is not a valid file name (for example one holding a NUL) fails
    // like a missing file. What the path names is looked at first without being
    // opened for reading (Linux: O_PATH; Windows: a handle with no access), and
    // only a regular disk file is opened: a device or a FIFO never learns of it.
    // With `size`, a file of any other size fails as unreadable, also before it
    // is opened for reading. The position is at the start of the file.
    static boost::system::result<ExecutableFile, OpenFailure> open(std::string_view path,
                                                                   std::optional<std::uint64_t> size = std::nullopt);

    // Opens as `open` does (any size), but with the rights of the caller whom
    // `credentials` name (Linux: its uid and groups on this thread only;
    // Windows: its token, impersonated by this thread), so that what the caller
    // may not read, or may not reach through a folder, fails as unreadable.
    // Null credentials fail as unreadable too. The checks after the open are
    // the service's own.
    static boost::system::result<ExecutableFile, OpenFailure> open_as(const CallerCredentials* credentials,
                                                                      std::string_view path);

    // Reads up to buffer.size() bytes; 0 means end of file.
    Result<std::size_t> read(std::span<std::byte> buffer);

    [[nodiscard]] const NativeHandle& handle() const { return handle_; }

private:
    explicit ExecutableFile(NativeHandle handle) : handle_(std::move(handle)) {}
    NativeHandle handle_;
};

}  // namespace quorvex::platform
