#pragma once

// A folder of the test's own under the system's temp folder, removed with
// everything in it when the test ends.

#include <stdlib.h>

#ifdef _WIN32
#include <process.h>
#endif

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvex::testing {

class TempDirectory {
public:
    // `prefix` names the folder, so that one left behind by a crash tells whose it was.
    explicit TempDirectory(std::string_view prefix) {
#ifdef _WIN32
        // No mkdtemp: a name of this process's own, made fresh by each folder.
        static int made = 0;
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() /
            (std::string(prefix) + "-" + std::to_string(_getpid()) + "-" + std::to_string(++made));
        std::error_code error;
        if (std::filesystem::create_directory(path, error)) path_ = path;
#else
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
#endif
    }
    ~TempDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quorvex::testing
