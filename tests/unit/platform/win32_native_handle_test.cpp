// The owned handle on Windows: which values are no handle at all, and that a
// real one is closed with its owner.

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/native_handle.hpp"

namespace quorvex::platform {
namespace {

// Calls fail with NULL (OpenProcess, CreateEvent) or with INVALID_HANDLE_VALUE
// (CreateFile): an owner holding either holds no handle and closes nothing.
TEST(Win32NativeHandle, NullAndInvalidHandleValueAreNoHandle) {
    const struct {
        const char* name;
        HANDLE value;
    } empty[] = {{"NULL", nullptr}, {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE}};
    for (const auto& row : empty) {
        SCOPED_TRACE(row.name);
        SetLastError(ERROR_SUCCESS);
        {
            NativeHandle handle{row.value};
            EXPECT_FALSE(handle.valid());
            EXPECT_FALSE(handle);
        }
        // CloseHandle would have failed and set the last error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    }
    EXPECT_FALSE(NativeHandle{});

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    {
        NativeHandle handle{event};
        EXPECT_TRUE(handle);
    }
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(event, &flags)) << "the owner closes a real handle";
}

}  // namespace
}  // namespace quorvex::platform
