// The audit trail on Linux: a structured journal entry when standard error
// goes to the journal, so that `journalctl MESSAGE_ID=...` and the fields find
// an event without reading its line; one line on standard error otherwise.

#include "platform/audit_trail.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace quorvex::platform {

namespace {

constexpr std::string_view kPrefix = "audit: ";

// systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it connects
// standard error to; when those still name our standard error, the journal
// reads it. A service started by hand, or whose standard error was redirected,
// keeps the plain line where its reader expects it.
bool stderr_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    std::uintmax_t device = 0;
    std::uintmax_t inode = 0;
    if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) return false;
    struct stat status {};
    if (::fstat(STDERR_FILENO, &status) != 0) return false;
    return status.st_dev == device && status.st_ino == inode;
}

void write_line(std::string_view line) noexcept {
    try {
        // One write per line, so that lines of several threads never interleave.
        std::string text;
        text.reserve(kPrefix.size() + line.size() + 1);
        text.append(kPrefix).append(line).push_back('\n');
        while (::write(STDERR_FILENO, text.data(), text.size()) < 0 && errno == EINTR) {
        }
    } catch (const std::exception&) {
        // Out of memory for the line: it is lost, as the header says a line may be.
    }
}

// False when the journal did not take the entry.
bool send_to_journal(const AuditEntry& entry) noexcept {
    try {
        std::vector<std::string> texts;
        texts.reserve(entry.fields.size() + 4);
        texts.push_back(std::string("MESSAGE=").append(kPrefix).append(entry.line));
        texts.push_back(std::string("MESSAGE_ID=").append(entry.message_id));
        texts.push_back("PRIORITY=" + std::to_string(entry.priority));
        // The identifier the unit's standard error carries, so that both kinds
        // of line list together under `journalctl -t`.
        texts.push_back(std::string("SYSLOG_IDENTIFIER=").append(program_invocation_short_name));
        for (const AuditField& field : entry.fields) {
            if (field.value.empty()) continue;
            texts.push_back(std::string(field.name).append("=").append(field.value));
        }
        std::vector<iovec> vectors;
        vectors.reserve(texts.size());
        for (std::string& text : texts) vectors.push_back({.iov_base = text.data(), .iov_len = text.size()});
        return sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) >= 0;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void write_audit_entry(const AuditEntry& entry) noexcept {
    static const bool to_journal = stderr_is_journal();
    if (to_journal && send_to_journal(entry)) return;
    write_line(entry.line);
}

}  // namespace quorvex::platform
