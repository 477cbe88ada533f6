#pragma once

// The owned handle type of this platform: a descriptor on POSIX, a HANDLE on Windows.

#include "platform/unique_handle.hpp"

namespace quorvex::platform {

struct NativeHandleTraits {
#ifdef _WIN32
    using native_type = void*;
    static native_type invalid() { return reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)); }
#else
    using native_type = int;
    static constexpr native_type invalid() { return -1; }
#endif
    static void close(native_type value);
};

using NativeHandle = UniqueHandle<NativeHandleTraits>;

}  // namespace quorvex::platform
