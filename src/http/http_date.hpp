#pragma once

// The `date` header of every reply, in IMF-fixdate form. Formatting happens at
// most once per second on each thread; every reply in that second reuses the text.

#include <array>
#include <chrono>
#include <string_view>

namespace quorvex::http {

class HttpDateClock {
public:
    static constexpr std::size_t kLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"
    using Text = std::array<char, kLength>;

    // The current time as an IMF-fixdate.
    Text now();
};

// The IMF-fixdate form of `time`.
HttpDateClock::Text format_http_date(std::chrono::sys_seconds time);

inline std::string_view as_view(const HttpDateClock::Text& text) { return {text.data(), text.size()}; }

}  // namespace quorvex::http
