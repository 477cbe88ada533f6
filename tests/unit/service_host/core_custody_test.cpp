// Picking a stored core out of the descriptors that the service manager passes
// at start-up: which descriptors become the core, and that the rest are closed.

#ifndef _WIN32

#include "service_host/core_custody.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvex::service_host {
namespace {

bool is_open(int descriptor) { return ::fcntl(descriptor, F_GETFD) >= 0; }

TEST(FindStoredCore, PicksTheFirstOfEachNameAndClosesTheRest) {
    const struct {
        const char* name;
        std::vector<std::string> passed;
        int process;  // index in `passed` of the descriptor that becomes the process; -1: no core
        int standard_error;
    } cases[] = {
        {"both, in order", {"core-process", "core-stderr"}, 0, 1},
        {"both, reversed", {"core-stderr", "core-process"}, 1, 0},
        {"among others", {"listener", "core-stderr", "unknown", "core-process"}, 3, 1},
        {"duplicates: the first wins", {"core-process", "core-process", "core-stderr", "core-stderr"}, 0, 2},
        {"process only: its pipe had ended", {"core-process"}, 0, -1},
        {"stderr only", {"core-stderr", "unknown"}, -1, -1},
        {"nothing passed", {}, -1, -1},
        {"names differ in case", {"Core-Process", "core-stderr"}, -1, -1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<platform::StoredDescriptor> passed;
        std::vector<int> raw;
        for (const std::string& name : row.passed) {
            const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(descriptor, 0);
            raw.push_back(descriptor);
            passed.push_back({name, platform::NativeHandle{descriptor}});
        }
        auto core = find_stored_core(std::move(passed));
        ASSERT_EQ(core.has_value(), row.process >= 0);
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const bool picked =
                core && (static_cast<int>(i) == row.process || static_cast<int>(i) == row.standard_error);
            EXPECT_EQ(is_open(raw[i]), picked) << "descriptor " << i;
        }
        if (core) {
            EXPECT_EQ(core->process.get(), raw[static_cast<std::size_t>(row.process)]);
            EXPECT_EQ(core->standard_error.get(),
                      row.standard_error < 0 ? -1 : raw[static_cast<std::size_t>(row.standard_error)]);
        }
    }
}

}  // namespace
}  // namespace quorvex::service_host

#endif  // _WIN32
