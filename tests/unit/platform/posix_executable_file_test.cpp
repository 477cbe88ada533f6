// Which files the gate opens on POSIX, and that it reads them whole: a file
// that someone other than the administrator could change, or that could block
// or never end, is refused before anything is hashed.

#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/executable_file.hpp"
#include "support/temp_directory.hpp"

namespace quorvex::platform {
namespace {

namespace fs = std::filesystem;

using quorvex::testing::TempDirectory;

constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;

void write_file(const fs::path& path, std::string_view content, fs::perms mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, mode);
}

TEST(PosixExecutableFile, OpenRefusesWhatCannotBeHashedOrCouldChange) {
    TempDirectory directory{"quorvex-core"};
    ASSERT_FALSE(directory.path().empty());
    const fs::path fifo = directory.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    using Kind = OpenFailure::Kind;
    const auto file_with_mode = [&](const std::string& name, ::mode_t mode) {
        const fs::path path = directory.path() / name;
        write_file(path, "#!/bin/sh\n", kExecutable);
        ::chmod(path.c_str(), mode);  // exactly this mode, whatever the umask
        return path.string();
    };
    struct Case {
        const char* name;
        std::string path;
        Kind kind;
        std::uint32_t error;
    };
    std::vector<Case> cases = {
        {"missing file", (directory.path() / "missing").string(), Kind::unreadable, ENOENT},
        {"NUL in the path", directory.path().string() + std::string("/a\0b", 4), Kind::unreadable, ENOENT},
        {"directory", directory.path().string(), Kind::unreadable, EISDIR},
        {"FIFO without a writer", fifo.string(), Kind::unreadable, EACCES},  // must not block
        {"device", "/dev/zero", Kind::unreadable, EACCES},
        {"group may write", file_with_mode("group-writable", 0775), Kind::changeable_by_others, EPERM},
        {"others may write", file_with_mode("world-writable", 0757), Kind::changeable_by_others, EPERM},
        {"nobody may execute", file_with_mode("not-executable", 0644), Kind::not_executable, EACCES},
        {"writable and not executable", file_with_mode("writable-data", 0666), Kind::changeable_by_others, EPERM},
    };
    if (::geteuid() == 0) {
        // Root may give a file away; the owner of this one may write it.
        const std::string foreign = file_with_mode("foreign", 0755);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"owned by another user", foreign, Kind::changeable_by_others, EPERM});
    }
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto file = ExecutableFile::open(row.path);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().kind, row.kind);
        EXPECT_EQ(file.error().error.code, row.error);
    }
    EXPECT_FALSE(fs::exists(directory.path() / "missing"));

    for (const ::mode_t mode : {0755, 0700, 0500, 0711}) {
        SCOPED_TRACE(mode);
        EXPECT_TRUE(ExecutableFile::open(file_with_mode("administrator-only-" + std::to_string(mode), mode)));
    }
}

TEST(PosixExecutableFile, ReadsTheWholeFile) {
    TempDirectory directory{"quorvex-core"};
    ASSERT_FALSE(directory.path().empty());
    const fs::path path = directory.path() / "content";
    const std::string content(10000, 'q');
    write_file(path, content, kExecutable);

    auto file = ExecutableFile::open(path.string());
    ASSERT_TRUE(file);
    std::string read_back;
    std::array<std::byte, 4096> buffer{};
    for (;;) {
        auto count = file->read(buffer);
        ASSERT_TRUE(count);
        if (*count == 0) break;
        read_back.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
    EXPECT_EQ(read_back, content);
}

}  // namespace
}  // namespace quorvex::platform

#endif  // _WIN32
