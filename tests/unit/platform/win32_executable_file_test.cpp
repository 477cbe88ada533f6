// Which files the gate opens on Windows, file sharing of the hashed file, and
// that it reads a file whole, against the real system (under Wine in the cross
// build). QUORVEX_DEMO_CORE names the built demo core.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/executable_file.hpp"
#include "platform/os_error.hpp"
#include "platform/sha256.hpp"
#include "support/win32_temporary_file.hpp"

namespace quorvex::platform {
namespace {

using quorvex::testing::TemporaryFile;

std::filesystem::path demo_core() {
    const char* path = std::getenv("QUORVEX_DEMO_CORE");
    return path == nullptr ? std::filesystem::path() : std::filesystem::path(path);
}

// Whatever could replace the hashed bytes between hashing and creation is refused
// while the gate holds the file; each works again once it is released.
TEST(Win32ExecutableFile, HeldFileRefusesWritersRenamersAndDeleters) {
    struct Attempt {
        const char* name;
        bool (*run)(const TemporaryFile&);
    };
    const Attempt attempts[] = {
        {"open for writing",
         [](const TemporaryFile& file) {
             HANDLE handle =
                 CreateFileW(file.path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
             if (handle == INVALID_HANDLE_VALUE) return false;
             CloseHandle(handle);
             return true;
         }},
        {"rename",
         [](const TemporaryFile& file) { return MoveFileW(file.path().c_str(), file.renamed().c_str()) != 0; }},
        {"delete", [](const TemporaryFile& file) { return DeleteFileW(file.path().c_str()) != 0; }},
    };
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        TemporaryFile file(std::string("held-") + attempt.name[0]);
        {
            auto held = ExecutableFile::open(file.utf8());
            ASSERT_TRUE(held) << describe(held.error().error);
            EXPECT_FALSE(attempt.run(file));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
        EXPECT_TRUE(attempt.run(file)) << "error " << GetLastError();
    }
}

TEST(Win32ExecutableFile, OpenRefusesWhatCannotBeHashed) {
    using Kind = OpenFailure::Kind;
    const TemporaryFile existing("exists");
    const TemporaryFile text("text", "plain text, not a program");
    const TemporaryFile half_mark("half-mark", "M");
    const TemporaryFile empty("empty", "");
    constexpr std::uint32_t kAnyCode = ~std::uint32_t{0};
    const struct {
        const char* name;
        std::string path;
        Kind kind;
        std::uint32_t code;
    } cases[] = {
        {"missing file", existing.utf8() + ".missing", Kind::unreadable, kAnyCode},
        {"directory", std::filesystem::temp_directory_path().string(), Kind::unreadable, kAnyCode},
        {"empty path", "", Kind::unreadable, kAnyCode},
        {"NUL inside", existing.utf8() + std::string(1, '\0') + "x", Kind::unreadable, kAnyCode},
        {"invalid UTF-8", existing.utf8() + "\xff", Kind::unreadable, kAnyCode},
        {"NUL device", "NUL", Kind::unreadable, kAnyCode},
        {"NUL device in a folder", "C:\\NUL", Kind::unreadable, kAnyCode},
        {"CON device", "CON", Kind::unreadable, kAnyCode},
        {"UNC path", "\\\\server\\share\\x.exe", Kind::not_local, ERROR_ACCESS_DENIED},
        {"UNC path, forward slashes", "//server/share/x.exe", Kind::not_local, ERROR_ACCESS_DENIED},
        {"verbatim UNC path", "\\\\?\\UNC\\server\\share\\x.exe", Kind::not_local, ERROR_ACCESS_DENIED},
        {"named pipe", "\\\\.\\pipe\\quorvex-test", Kind::not_local, ERROR_ACCESS_DENIED},
        {"device namespace, drive", "\\\\.\\" + existing.utf8(), Kind::not_local, ERROR_ACCESS_DENIED},
        {"NT namespace", "\\??\\" + existing.utf8(), Kind::not_local, ERROR_ACCESS_DENIED},
        {"text file", text.utf8(), Kind::not_executable, ERROR_BAD_EXE_FORMAT},
        {"one byte of the mark", half_mark.utf8(), Kind::not_executable, ERROR_BAD_EXE_FORMAT},
        {"empty file", empty.utf8(), Kind::not_executable, ERROR_BAD_EXE_FORMAT},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto opened = ExecutableFile::open(row.path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, row.kind);
        if (row.code != kAnyCode) {
            EXPECT_EQ(opened.error().error.code, row.code);
        }
    }
    // The same file, named the way a client names it, opens.
    EXPECT_TRUE(ExecutableFile::open(existing.utf8()));
    EXPECT_TRUE(ExecutableFile::open("\\\\?\\" + existing.utf8()));
}

// What the path names is looked at before it is opened for reading: a file held
// by a writer that lets nobody read fails an open for reading with a sharing
// violation, and a look not at all. So a file of another size than the one
// asked for is refused by the look alone, and only a file that passes it is
// opened for reading.
TEST(Win32ExecutableFile, RefusesByItsSizeBeforeItOpensForReading) {
    const TemporaryFile file("looked-at");
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(file.path()));
    const struct {
        const char* name;
        std::optional<std::uint64_t> size;
        std::uint32_t code;  // of the failure while the writer holds the file
    } cases[] = {
        {"another size", size + 1, ERROR_ACCESS_DENIED},
        {"an empty file's size", 0, ERROR_ACCESS_DENIED},
        {"the size asked for", size, ERROR_SHARING_VIOLATION},
        {"any size", std::nullopt, ERROR_SHARING_VIOLATION},
    };
    {
        HANDLE writer = CreateFileW(file.path().c_str(), GENERIC_WRITE, FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(writer, INVALID_HANDLE_VALUE) << "error " << GetLastError();
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            auto opened = ExecutableFile::open(file.utf8(), row.size);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().kind, OpenFailure::Kind::unreadable);
            EXPECT_EQ(opened.error().error.code, row.code);
        }
        CloseHandle(writer);
    }
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<bool>(ExecutableFile::open(file.utf8(), row.size)), row.code == ERROR_SHARING_VIOLATION);
    }
}

// Checking the mark reads from the file; the hash must still begin at its first byte.
TEST(Win32ExecutableFile, ReadCoversTheWholeFile) {
    const TemporaryFile small("small");
    std::vector<std::filesystem::path> paths{small.path()};
    if (!demo_core().empty()) paths.push_back(demo_core());
    for (const std::filesystem::path& path : paths) {
        SCOPED_TRACE(path.string());
        std::ifstream stream(path, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
        Sha256 expected;
        expected.update(std::as_bytes(std::span(content)));

        auto file = ExecutableFile::open(path.string());
        ASSERT_TRUE(file) << describe(file.error().error);
        Sha256 hashed;
        std::size_t total = 0;
        std::vector<std::byte> buffer(4096);
        for (;;) {
            auto read = file->read(buffer);
            ASSERT_TRUE(read) << describe(read.error());
            if (*read == 0) break;
            hashed.update(std::span(buffer.data(), *read));
            total += *read;
        }
        EXPECT_EQ(total, content.size());
        EXPECT_EQ(hashed.finish(), expected.finish());
    }
}

}  // namespace
}  // namespace quorvex::platform
