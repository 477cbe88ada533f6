/*
 * Keeps the newest log entries in a fixed ring and fills it from a pipe. A detached thread cuts
 * the stream into lines and pushes those that one block completes as a batch; rendering joins the
 * stored entries into one text, oldest first. Writers and readers share the ring under its mutex.
 */
#include "service/hub/log_ring.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "service/hub/log_line.hpp"

namespace quorvex::hub {

// The caller holds mutex_. A full ring overwrites its oldest entry and moves oldest_ on, so count_
// stays at kCapacity.
void LogRing::append_locked(std::string entry) {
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

// Moves the strings out, so the caller clears its vector before filling it again. One hold of the
// lock keeps the batch together among other writers.
void LogRing::push(std::span<std::string> texts) {
    for (std::string& text : texts) text.push_back('\n');
    std::lock_guard lock(mutex_);
    for (std::string& text : texts) append_locked(std::move(text));
}

std::string LogRing::render() const {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return {};
    // Entries already end in "\n", so a blank line parts them: "a\n" and "b\n" give "a\n\nb\n",
    // length 1 + 4 = 5. An empty ring has returned by now, else count_ - 1 would wrap.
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

std::string render_logs() { return log_ring().render(); }

void capture_lines(platform::PipeReadEnd& stream, LogRing& ring) {
    constexpr std::size_t kReadSize = 8192;
    std::array<std::byte, kReadSize> buffer;
    std::string line;                  // a line that began in an earlier block
    std::vector<std::string> entries;  // the lines that one block completes

    auto entry_of = [](std::string_view bytes) { return to_valid_utf8(cut_line_terminator(bytes)); };

    for (;;) {
        auto read = stream.read(buffer);
        if (!read) return;  // a read failure drops the unfinished line
        if (*read == 0) {
            // End of stream: a last line without LF is still a line.
            if (!line.empty()) ring.push(entry_of(line));
            return;
        }
        const std::string_view block(reinterpret_cast<const char*>(buffer.data()), *read);
        std::size_t begin = 0;
        while (begin < block.size()) {
            const void* found = std::memchr(block.data() + begin, '\n', block.size() - begin);
            if (found == nullptr) {
                // Blocks "ab" and "c\nd" yield one entry from "abc\n" and leave "d" waiting.
                // Conversion to UTF-8 waits for the whole line, so a character split between two
                // reads is joined first.
                line.append(block.substr(begin));
                break;
            }
            const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - block.data()) + 1;
            if (line.empty()) {
                entries.push_back(entry_of(block.substr(begin, end - begin)));
            } else {
                line.append(block.substr(begin, end - begin));
                entries.push_back(entry_of(line));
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
        // The thread owns the stream and may outlive its starter, which the never-freed ring
        // allows.
        std::thread([stream = std::move(stream)]() mutable { capture_lines(stream, log_ring()); }).detach();
    } catch (const std::system_error& error) {
        return platform::OsError{static_cast<std::uint32_t>(error.code().value())};
    }
    return {};
}

}  // namespace quorvex::hub
