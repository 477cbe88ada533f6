#include "core_control/log_ring.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/memory.hpp"
#include "core_control/log_line.hpp"

namespace quorvex::core_control {

void LogRing::append_locked(std::string entry) {
    snapshot_.reset();
    if (count_ == kCapacity) {
        entries_[oldest_] = std::move(entry);  // the evicted entry is released here
        oldest_ = (oldest_ + 1) % kCapacity;
    } else {
        entries_[(oldest_ + count_) % kCapacity] = std::move(entry);
        ++count_;
    }
}

void LogRing::push(std::string text) {
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    append_locked(std::move(text));
}

void LogRing::push(std::span<std::string> texts) {
    for (std::string& text : texts) text.push_back('\n');
    std::lock_guard lock(mutex_);
    for (std::string& text : texts) append_locked(std::move(text));
}

std::string LogRing::render() const {
    std::lock_guard lock(mutex_);
    return render_locked();
}

std::shared_ptr<const std::string> LogRing::snapshot() const {
    // A large body that dies leaves its pages to the allocator; they go back to
    // the system, so that a burst of readers leaves nothing resident behind.
    constexpr std::size_t kLargeBody = std::size_t{1024} * 1024;
    const auto release = [](const std::string* body) {
        const bool large = body->capacity() >= kLargeBody;
        delete body;
        if (large) platform::return_free_memory();
    };
    std::lock_guard lock(mutex_);
    if (auto shared = snapshot_.lock()) return shared;
    std::shared_ptr<const std::string> fresh(new std::string(render_locked()), release);
    snapshot_ = fresh;
    return fresh;
}

std::string LogRing::render_locked() const {
    if (count_ == 0) return {};
    std::size_t length = count_ - 1;  // one "\n" between two entries
    for (std::size_t i = 0; i < count_; ++i) length += entries_[(oldest_ + i) % kCapacity].size();

    std::string body;
    body.reserve(length);
    for (std::size_t i = 0; i < count_; ++i) {
        if (i != 0) body.push_back('\n');
        body += entries_[(oldest_ + i) % kCapacity];
    }
    return body;
}

LogRing& log_ring() {
    static LogRing* const ring = new LogRing();  // never freed: see the header
    return *ring;
}

void push_log(std::string text) { log_ring().push(std::move(text)); }

std::shared_ptr<const std::string> render_logs() { return log_ring().snapshot(); }

namespace {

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
// UTF-8 and cut into pieces of at most kMaxEntrySize bytes. Repair may lengthen
// the text, so the cut comes after it.
void append_entries(std::string_view line, std::vector<std::string>& entries) {
    constexpr std::size_t kLimit = LogRing::kMaxEntrySize;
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

void capture_lines(platform::PipeReadEnd& stream, LogRing& ring) {
    constexpr std::size_t kReadSize = 8192;
    constexpr std::size_t kLimit = LogRing::kMaxEntrySize;
    std::array<std::byte, kReadSize> buffer;
    std::string line;                  // a line that began in an earlier block, never much over kLimit
    std::vector<std::string> entries;  // the entries that one block completes

    for (;;) {
        auto read = stream.read(buffer);
        if (!read) return;  // a read failure drops the unfinished line
        if (*read == 0) {
            // End of stream: a last line without LF is still a line.
            if (!line.empty()) append_entries(cut_line_terminator(line), entries);
            ring.push(entries);
            return;
        }
        const std::string_view block(reinterpret_cast<const char*>(buffer.data()), *read);
        std::size_t begin = 0;
        while (begin < block.size()) {
            const void* found = std::memchr(block.data() + begin, '\n', block.size() - begin);
            if (found == nullptr) {
                line.append(block.substr(begin));
                // A line that goes on and on becomes entries as it arrives. One
                // byte is kept beyond the limit: a CR there may still turn out
                // to be part of the terminator.
                while (line.size() > kLimit + 1) {
                    const std::size_t end = piece_end(line, kLimit);
                    append_entries(std::string_view(line).substr(0, end), entries);
                    line.erase(0, end);
                }
                break;
            }
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - block.data()) + 1;
            if (line.empty()) {
                append_entries(cut_line_terminator(block.substr(begin, end - begin)), entries);
            } else {
                line.append(block.substr(begin, end - begin));
                append_entries(cut_line_terminator(line), entries);
                line.clear();
            }
            begin = end;
        }
        // One hold of the ring's lock per block rather than per line.
        ring.push(entries);
        entries.clear();
    }
}

platform::Result<void> spawn_log_capture(platform::PipeReadEnd stream) {
    try {
        std::thread([stream = std::move(stream)]() mutable {
            try {
                capture_lines(stream, log_ring());
            } catch (const std::exception& error) {
                // Out of memory, say: this core's capture ends (its pipe closes
                // with the thread) and the service goes on.
                const std::string line =
                    std::string("Error: the capture of a core's standard error ended: ") + error.what() + "\n";
                std::fwrite(line.data(), 1, line.size(), stderr);
            }
        }).detach();
    } catch (const std::system_error& error) {
        return platform::OsError{static_cast<std::uint32_t>(error.code().value())};
    }
    return {};
}

}  // namespace quorvex::core_control
