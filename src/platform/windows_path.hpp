#pragma once

// Which Windows paths name a file on this machine's own drives. Pure text work,
// kept apart from the Win32 layer so that it is built and tested on every platform.

#include <string_view>

namespace quorvex::platform {

// False for a path that leaves the local file systems: a UNC path (two leading
// separators of either kind, and \\?\UNC\...), a device namespace (\\.\..., any
// \\?\ form other than \\?\X:\...) or the NT object namespace (\??\...). A
// relative path, a drive path (C:\x, C:x) and a rooted path (\x) are local.
bool is_local_windows_path(std::string_view path);

}  // namespace quorvex::platform
