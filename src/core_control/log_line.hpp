#pragma once

// Turning the bytes of one captured standard-error line into a log entry text.

#include <string>
#include <string_view>

namespace quorvex::core_control {

// Removes a final LF and then a CR directly before it. A CR elsewhere, or a final
// CR without an LF after it, stays.
std::string_view cut_line_terminator(std::string_view line);

// `bytes` as UTF-8: valid input unchanged; every maximal invalid subsequence
// (as the Unicode standard defines it) replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace quorvex::core_control
