#pragma once

// The command line that CreateProcessW receives for a core. Pure text work, kept
// apart from the Win32 layer so that it is built and tested on every platform.

#include <string>
#include <string_view>

namespace quorvex::platform {

// A double quote, `program`, a double quote, one blank, then `arg` encoded as a
// single argument by the standard Windows convention (quoted when empty or when
// it holds a blank or a tab; backslashes doubled before a quote and, when quoted,
// at the end).
std::string windows_command_line(std::string_view program, std::string_view arg);

}  // namespace quorvex::platform
