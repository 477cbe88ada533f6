#pragma once

// The file that a start request names, opened once: the gate hashes through this
// handle and the core is started from it, so the bytes that run are the bytes that
// were hashed, whatever happens to the path in between.

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/native_handle.hpp"
#include "platform/result.hpp"

namespace quorvex::platform {

class ExecutableFile {
public:
    // Opens an existing file for reading. A path that is not a valid file name
    // (for example one holding a NUL) fails like a missing file.
    static Result<ExecutableFile> open(std::string_view path);

    // Reads up to buffer.size() bytes; 0 means end of file.
    Result<std::size_t> read(std::span<std::byte> buffer);

    [[nodiscard]] const NativeHandle& handle() const { return handle_; }

private:
    explicit ExecutableFile(NativeHandle handle) : handle_(std::move(handle)) {}
    NativeHandle handle_;
};

}  // namespace quorvex::platform
