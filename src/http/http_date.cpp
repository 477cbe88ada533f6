/*
 * Writes a time as fixed-width HTTP date text and keeps the current second's text for reuse.
 * http_date_now cuts the system clock to whole seconds and calls format_http_date only when that
 * second differs from its cached one.
 */
#include "http/http_date.hpp"

#include <algorithm>
#include <cstdio>

namespace quorvex::http {

HttpDate format_http_date(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    static constexpr std::array<const char*, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rounds down, so the time of day is never negative, even before 1970: 784111777 s is day 9075
    // plus 31777 s, or 08:49:37.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    const weekday weekday_of_date{day};

    // One char more than the date, for the NUL that snprintf writes; the copy below leaves it out.
    std::array<char, kHttpDateLength + 1> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT",
                  kWeekdays[weekday_of_date.c_encoding()], static_cast<unsigned>(date.day()),
                  kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    HttpDate text{};
    std::copy_n(buffer.begin(), text.size(), text.begin());
    return text;
}

HttpDate http_date_now() {
    // One cache per thread: the threads that serve connections neither wait for
    // one another nor pass a cache line back and forth for the date of every
    // reply.
    thread_local std::chrono::sys_seconds formatted_second{};
    thread_local HttpDate text{};
    const auto second = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Tests for any difference, so a clock set back reformats too.
    if (second != formatted_second) {
        text = format_http_date(second);
        formatted_second = second;
    }
    return text;
}

}  // namespace quorvex::http
