#pragma once

// A file of the test's own in the system's temp folder, by default one that the
// gate opens as a program, removed (and its renamed self) when the test ends.
// Windows only.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvex::testing {

// The gate opens only files that start like a PE image; this is enough for that.
constexpr std::string_view kImageMark = "MZ, a PE image in its first two bytes only";

class TemporaryFile {
public:
    explicit TemporaryFile(std::string_view name, std::string_view content = kImageMark)
        : path_(std::filesystem::temp_directory_path() /
                ("quorvex-" + std::to_string(GetCurrentProcessId()) + "-" + std::string(name))) {
        std::ofstream(path_, std::ios::binary) << content;
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        std::filesystem::remove(renamed(), ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path renamed() const { return path_.string() + ".renamed"; }
    [[nodiscard]] std::string utf8() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

}  // namespace quorvex::testing
