// Which files the gate opens on POSIX, and that it reads them whole: a file
// that someone other than the administrator could change, or that could block
// or never end, is refused before anything is hashed, and what is no regular
// file is never opened for reading at all.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/account_facts.hpp"
#include "platform/executable_file.hpp"
#include "platform/native_handle.hpp"
#include "platform/posix/caller_credentials.hpp"
#include "support/posix_open_watch.hpp"
#include "support/temp_directory.hpp"

namespace quorvex::platform {
namespace {

namespace fs = std::filesystem;

using quorvex::testing::OpenWatch;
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

// A start may name anything, and the service may hold the rights to open
// anything: a look comes first, and only a regular file is ever opened for
// reading, with the caller's rights or with the service's.
TEST(PosixExecutableFile, OnlyARegularFileIsEverOpenedForReading) {
    TempDirectory directory{"quorvex-look"};
    ASSERT_FALSE(directory.path().empty());
    const bool root = ::geteuid() == 0;
    // A caller may search the folder, so that only each node's own permissions
    // stand between a caller and a node.
    fs::permissions(directory.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    const fs::path fifo = directory.path() / "root-only-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path open_fifo = directory.path() / "fifo-for-all";
    ASSERT_EQ(::mkfifo(open_fifo.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(open_fifo.c_str(), 0666), 0);  // whatever the umask
    const fs::path fifo_link = directory.path() / "link-to-fifo";
    fs::create_symlink(fifo, fifo_link);
    const fs::path folder = directory.path() / "folder";
    fs::create_directory(folder);
    const fs::path program = directory.path() / "root-only-program";
    write_file(program, "#!/bin/sh\n", fs::perms::owner_all);
    const fs::path program_link = directory.path() / "link-to-program";
    fs::create_symlink(program, program_link);
    const auto program_size = static_cast<std::uint64_t>(fs::file_size(program));
    // A node of the null device that only root may open: opening a device runs
    // its driver, which for some devices has effects of its own.
    const fs::path device = directory.path() / "root-only-device";
    const bool have_device = root && ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;

    const CallerCredentials nobody{.uid = 65534};
    AccountGroups nobody_groups;
    const bool as_nobody = root && account_groups(nobody.uid, nobody_groups);

    struct Case {
        const char* name;
        fs::path path;
        const CallerCredentials* as;  // null: with the service's rights
        std::optional<std::uint64_t> size;
        bool opens;
        std::uint32_t error;  // when refused, as unreadable
    };
    std::vector<Case> cases = {
        {"FIFO", fifo, nullptr, std::nullopt, false, EACCES},
        {"FIFO anyone may read", open_fifo, nullptr, std::nullopt, false, EACCES},
        {"symbolic link to a FIFO", fifo_link, nullptr, std::nullopt, false, EACCES},
        {"directory", folder, nullptr, std::nullopt, false, EISDIR},
        {"regular file", program, nullptr, std::nullopt, true, 0},
        {"symbolic link to a regular file", program_link, nullptr, std::nullopt, true, 0},
        {"regular file of the size asked for", program, nullptr, program_size, true, 0},
        {"regular file of another size", program, nullptr, program_size + 1, false, EACCES},
        {"FIFO, with a size", fifo, nullptr, 0, false, EACCES},
    };
    if (have_device) cases.push_back({"device", device, nullptr, std::nullopt, false, EACCES});
    if (as_nobody) {
        cases.insert(cases.end(),
                     {
                         {"FIFO anyone may read, as a caller", open_fifo, &nobody, std::nullopt, false, EACCES},
                         {"root-only FIFO, as a caller", fifo, &nobody, std::nullopt, false, EACCES},
                         {"root-only file, as a caller", program, &nobody, std::nullopt, false, EACCES},
                     });
        if (have_device) {
            cases.push_back({"root-only device, as a caller", device, &nobody, std::nullopt, false, EACCES});
        }
    }
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        OpenWatch watch(fs::canonical(row.path));
        ASSERT_TRUE(watch.watching());
        auto file = row.as != nullptr ? ExecutableFile::open_as(row.as, row.path.string())
                                      : ExecutableFile::open(row.path.string(), row.size);
        if (row.opens) {
            ASSERT_TRUE(file) << describe(file.error().error);
            std::array<std::byte, 64> buffer{};
            auto read = file->read(buffer);
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, program_size);
            continue;
        }
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().kind, OpenFailure::Kind::unreadable);
        EXPECT_EQ(file.error().error.code, row.error);
        EXPECT_EQ(watch.opens(), 0) << "opened for reading";
        if (fs::is_fifo(row.path)) {
            // Nobody holds it open for reading either: a writer that will not
            // wait finds no reader.
            const NativeHandle writer{::open(row.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
            EXPECT_FALSE(writer);
            EXPECT_EQ(errno, ENXIO);
        }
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
