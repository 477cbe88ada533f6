#pragma once

// The Win32 API speaks UTF-16; the rest of the service speaks UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace quorvex::platform::win32 {

// The UTF-16 form of `text`, or nothing when `text` is not valid UTF-8 or holds a
// NUL (which no API string can carry).
std::optional<std::wstring> to_utf16(std::string_view text);

// The UTF-8 form of `text`; unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view text);

}  // namespace quorvex::platform::win32
