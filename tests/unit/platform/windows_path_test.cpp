// Which paths the Windows gate treats as local: UNC paths and device namespaces
// are refused before anything is opened, in every spelling the system accepts.

#include "platform/windows_path.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace quorvex::platform {
namespace {

TEST(WindowsPath, OnlyPathsOnLocalDrivesAreLocal) {
    const struct {
        std::string_view path;
        bool local;
    } cases[] = {
        // Local: relative, drive-relative, drive-absolute, rooted, verbatim drive.
        {"", true},
        {"core.exe", true},
        {"bin\\core.exe", true},
        {"..\\core.exe", true},
        {".\\core.exe", true},
        {"C:\\x", true},
        {"c:/x/core.exe", true},
        {"C:x", true},
        {"C:", true},
        {"\\x", true},
        {"/x", true},
        {"\\", true},
        {"\\\\?\\C:\\x", true},
        {"\\\\?\\z:\\dir\\core.exe", true},
        {"?\\x", true},
        {"\\?\\x", true},
        // UNC, with either separator.
        {"\\\\server\\share\\x.exe", false},
        {"//server/share/x.exe", false},
        {"\\/server/share/x.exe", false},
        {"/\\server\\share\\x.exe", false},
        {"\\\\127.0.0.1\\c$\\x.exe", false},
        {"\\\\", false},
        {"//", false},
        {"\\\\?\\UNC\\server\\share\\x.exe", false},
        {"\\\\?\\unc\\server\\share\\x.exe", false},
        // Device namespaces.
        {"\\\\.\\pipe\\core", false},
        {"\\\\.\\C:\\x", false},
        {"\\\\.\\PhysicalDrive0", false},
        {"\\\\.", false},
        {"//./pipe/core", false},
        {"\\\\?\\", false},
        {"\\\\?\\C:", false},
        {"\\\\?\\C:/x", false},
        {"//?/C:/x", false},
        {"\\\\?/C:\\x", false},
        {"\\\\?\\1:\\x", false},
        {"\\\\?\\GLOBALROOT\\Device\\Mup\\server\\share\\x.exe", false},
        {"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\x.exe", false},
        {"\\\\?\\pipe\\core", false},
        // The NT object namespace.
        {"\\??\\C:\\x", false},
        {"\\??\\UNC\\server\\share\\x.exe", false},
        {"/?\?/C:/x", false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(is_local_windows_path(row.path), row.local);
    }
}

}  // namespace
}  // namespace quorvex::platform
