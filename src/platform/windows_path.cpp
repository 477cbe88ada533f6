// Classifies a Windows path by its spelling alone, the way the system would
// route it: to a local drive, to a network server or to a device.

#include "platform/windows_path.hpp"

namespace quorvex::platform {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_local_windows_path(std::string_view path) {
    // Only the verbatim prefix, with backslashes, is left unnormalised: in the
    // other spellings of a device path a ".." can climb above the drive to
    // another device, so they are refused with the rest.
    if (path.size() >= 7 && path.starts_with("\\\\?\\") && is_drive_letter(path[4]) && path[5] == ':' &&
        path[6] == '\\') {
        return true;
    }
    // Opening a remote file would make the service sign in to whichever server
    // the client names, and nothing keeps a remote file's bytes still; a device
    // is not a file at all. Both begin with two separators of any kind.
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return false;
    // The system hands \??\ paths to the object manager unchanged, which reaches
    // every device and every share.
    return !(path.size() >= 4 && is_separator(path[0]) && path[1] == '?' && path[2] == '?' && is_separator(path[3]));
}

}  // namespace quorvex::platform
