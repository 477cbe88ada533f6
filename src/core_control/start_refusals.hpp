#pragma once

// What a refused start replies, word for word as clients match it: a digest
// that differs from the allowed one, or a file that cannot be opened as a
// program. The core control decides (see core_control.hpp).

#include <string>
#include <string_view>

#include "platform/executable_file.hpp"

namespace quorvex::core_control {

// The reply to a start of a file that someone other than the administrator may
// write: its bytes could change between the hash and the start.
inline constexpr std::string_view kChangeableByOthersText =
    "The program requesting execution can be changed by users other than the administrator; the helper "
    "program only starts programs that only the administrator can change.";

// The reply to a start whose argument cannot be passed to a program.
inline constexpr std::string_view kNulInArgumentText = "nul byte found in provided data";

// The reply to a refused start; `computed` is empty when the file could not be read.
std::string refusal_text(std::string_view computed, std::string_view allowed);

// The reply to a start whose file could not be opened as a program. A file that
// cannot be executed is a failed start, which also goes into the log ring; the
// other cases are refusals, which change nothing.
struct OpenRefusal {
    std::string text;
    bool failed_start = false;
};
OpenRefusal open_refusal(const platform::OpenFailure& failure, std::string_view allowed);

}  // namespace quorvex::core_control
