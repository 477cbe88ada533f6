#pragma once

// The owned handle type of this platform: a descriptor on POSIX, a HANDLE on Windows.

#include "platform/unique_handle.hpp"

namespace quorvex::platform {

struct NativeHandleTraits {
#ifdef _WIN32
    using native_type = void*;
    // INVALID_HANDLE_VALUE, spelled out so that this header needs no <windows.h>.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): that value is defined by this very cast
    static native_type invalid() { return reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)); }
    // Some calls fail with INVALID_HANDLE_VALUE (CreateFile), others with NULL
    // (OpenProcess, CreateEvent): neither is a handle, and neither is closed.
    static bool is_valid(native_type value) { return value != nullptr && value != invalid(); }
#else
    using native_type = int;
    static constexpr native_type invalid() { return -1; }
    static constexpr bool is_valid(native_type value) { return value >= 0; }
#endif
    static void close(native_type value);
};

using NativeHandle = UniqueHandle<NativeHandleTraits>;

}  // namespace quorvex::platform
