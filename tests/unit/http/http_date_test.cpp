/*
 * Checks the HTTP date text in two ways: fixed times against known strings, and the current time
 * against the formatter itself, read through as_view.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

namespace quorvex::http {
namespace {

TEST(FormatHttpDate, ImfFixdate) {
    using namespace std::chrono;
    // The rows cover zero-padded fields, the epoch and the last second of a leap day.
    const std::vector<std::pair<sys_seconds, std::string_view>> cases = {
        {sys_days{1994y / November / 6} + 8h + 49min + 37s, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {sys_days{1970y / January / 1}, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s, "Thu, 29 Feb 2024 23:59:59 GMT"},
    };
    for (const auto& [time, text] : cases) {
        const auto formatted = format_http_date(time);
        EXPECT_EQ(as_view(formatted), text);
    }
}

TEST(HttpDateNow, TheCurrentSecond) {
    using namespace std::chrono;
    // The clock may pass into a new second during the call, so the times on both sides are taken
    // and either one may match.
    const auto before = floor<seconds>(system_clock::now());
    const auto now = http_date_now();
    const auto after = floor<seconds>(system_clock::now());
    EXPECT_TRUE(as_view(now) == as_view(format_http_date(before)) || as_view(now) == as_view(format_http_date(after)))
        << as_view(now);
}

}  // namespace
}  // namespace quorvex::http
