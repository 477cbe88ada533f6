#include "core_control/line_splitter.hpp"

#include <cstring>

#include "core_control/log_line.hpp"
#include "core_control/log_ring.hpp"

namespace quorvex::core_control {

namespace {

constexpr std::size_t kLimit = LogRing::kMaxEntrySize;

// Where a piece of at most `limit` bytes of `text` ends: at `limit`, moved back
// to the start of a UTF-8 sequence so that no character is cut in two (unless
// the bytes there are no UTF-8 at all).
std::size_t piece_end(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    for (std::size_t end = limit; end + 4 > limit && end > 0; --end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) return end;
    }
    return limit;
}

// The entries of one line (its terminator already cut): the line repaired into
// UTF-8 and cut into pieces of at most kLimit bytes. Repair may lengthen the
// text, so the cut comes after it.
void append_entries(std::string_view line, std::vector<std::string>& entries) {
    std::string text = to_valid_utf8(line);
    if (text.size() <= kLimit) {
        entries.push_back(std::move(text));
        return;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = piece_end(rest, kLimit);
        entries.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& entries) {
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        const void* found = std::memchr(bytes.data() + begin, '\n', bytes.size() - begin);
        if (found == nullptr) {
            line_.append(bytes.substr(begin));
            // One byte is kept beyond the limit: a CR there may still turn out to
            // be part of the terminator.
            while (line_.size() > kLimit + 1) {
                const std::size_t end = piece_end(line_, kLimit);
                append_entries(std::string_view(line_).substr(0, end), entries);
                line_.erase(0, end);
            }
            return;
        }
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()) + 1;
        if (line_.empty()) {
            append_entries(cut_line_terminator(bytes.substr(begin, end - begin)), entries);
        } else {
            line_.append(bytes.substr(begin, end - begin));
            append_entries(cut_line_terminator(line_), entries);
            line_.clear();
        }
        begin = end;
    }
}

void LineSplitter::finish(std::vector<std::string>& entries) {
    if (!line_.empty()) append_entries(cut_line_terminator(line_), entries);
    line_.clear();
}

}  // namespace quorvex::core_control
