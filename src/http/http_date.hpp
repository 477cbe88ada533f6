#pragma once

// The `date` header of every reply, in IMF-fixdate form. Formatting happens at
// most once per second on each thread; every reply in that second reuses the text.

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace quorvex::http {

inline constexpr std::size_t kHttpDateLength = 29;  // "Sun, 06 Nov 1994 08:49:37 GMT"
using HttpDate = std::array<char, kHttpDateLength>;

// The current time as an IMF-fixdate.
HttpDate http_date_now();

// The IMF-fixdate form of `time`.
HttpDate format_http_date(std::chrono::sys_seconds time);

inline std::string_view as_view(const HttpDate& text) { return {text.data(), text.size()}; }

}  // namespace quorvex::http
