#include "platform/windows_command_line.hpp"

#include <cstddef>

namespace quorvex::platform {

std::string windows_command_line(std::string_view program, std::string_view arg) {
    const bool quoted = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;

    std::string line;
    line.reserve(program.size() + arg.size() * 2 + 5);
    line += '"';
    line += program;
    line += "\" ";
    if (quoted) {
        line += '"';
    }
    // Backslashes are literal unless a quote follows them; then the child's
    // parser halves them, so a run before a quote is doubled and one more
    // escapes the quote itself. Byte-wise work is safe for UTF-8: no byte of a
    // multi-byte sequence is a backslash or a quote.
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else {
            if (c == '"') {
                line.append(backslashes + 1, '\\');
            }
            backslashes = 0;
        }
        line += c;
    }
    if (quoted) {
        // The closing quote must not be escaped by the argument's own backslashes.
        line.append(backslashes, '\\');
        line += '"';
    }
    return line;
}

}  // namespace quorvex::platform
