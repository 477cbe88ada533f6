#pragma once

// What the tests of starting a core share, on either system: the demo core
// (QUORVEX_DEMO_CORE; the test is skipped without it), a folder of its own, and
// a start that opens the file as the digest gate does.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "platform/core_process.hpp"
#include "platform/executable_file.hpp"
#include "support/temp_directory.hpp"

namespace quorvex::testing {

// Prepares and starts `image` (opened at `path`) in one go, as the core slot
// does with no core of its own to keep running in between.
inline boost::system::result<platform::SpawnedCore, platform::SpawnError> spawn_now(
    const platform::ExecutableFile& image, std::string_view path, std::string_view arg) {
    auto launch = platform::prepare_core(image, path, arg);
    if (!launch) return launch.error();
    return platform::spawn_core(std::move(*launch), image);
}

class CoreProcessFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const char* demo = std::getenv("QUORVEX_DEMO_CORE");
        if (demo == nullptr || *demo == '\0') GTEST_SKIP() << "QUORVEX_DEMO_CORE is not set";
        demo_core_ = demo;
        ASSERT_FALSE(directory_.path().empty());
    }

    // Opens `path` as the gate does and starts it with `arg`.
    static boost::system::result<platform::SpawnedCore, platform::SpawnError> start(const std::string& path,
                                                                                    std::string_view arg) {
        auto image = platform::ExecutableFile::open(path);
        if (!image) return platform::SpawnError{platform::SpawnError::Kind::os_error, image.error().error};
        return spawn_now(*image, path, arg);
    }

    std::string demo_core_;
    TempDirectory directory_{"quorvex-core"};
};

}  // namespace quorvex::testing
