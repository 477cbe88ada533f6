// The rendering of a Windows error: the system's text on one line, then the code.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/os_error.hpp"

namespace quorvex::platform {
namespace {

TEST(Win32OsError, DescribeIsOneLineWithTheCode) {
    for (const std::uint32_t code : {2u, 5u, 1063u}) {
        const std::string text = describe(OsError{code});
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        SCOPED_TRACE(text);
        ASSERT_GT(text.size(), suffix.size());
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        const char before = text[text.size() - suffix.size() - 1];
        EXPECT_NE(before, ' ');
        EXPECT_NE(before, '\t');
    }
}

}  // namespace
}  // namespace quorvex::platform
