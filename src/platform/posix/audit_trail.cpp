#include "platform/audit_trail.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace quorvex::platform {

namespace {

// A line longer than this is cut: an audit line names a path and a caller, and
// a path of PATH_MAX fits.
constexpr std::size_t kMaxLine = 8192;

}  // namespace

void write_audit_line(AuditEvent /*event*/, std::string_view line) noexcept {
    // One write per line, so that lines of several threads never interleave.
    constexpr std::string_view kPrefix = "audit: ";
    std::array<char, kPrefix.size() + kMaxLine + 1> text{};
    const std::size_t length = std::min(line.size(), kMaxLine);
    std::memcpy(text.data(), kPrefix.data(), kPrefix.size());
    std::memcpy(text.data() + kPrefix.size(), line.data(), length);
    std::size_t size = kPrefix.size() + length;
    // A newline in a path must not start a line that looks like another entry.
    for (std::size_t i = kPrefix.size(); i < size; ++i) {
        if (text[i] == '\n' || text[i] == '\r') text[i] = ' ';
    }
    text[size++] = '\n';
    while (::write(STDERR_FILENO, text.data(), size) < 0 && errno == EINTR) {
    }
}

}  // namespace quorvex::platform
