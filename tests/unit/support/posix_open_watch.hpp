#pragma once

// Whether anyone opened (or read) one file system node, seen through inotify:
// for the tests that a path is only looked at, never opened for reading.
// POSIX only.

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "platform/native_handle.hpp"

namespace quorvex::testing {

// Counts the opens and reads of one node, by whomever, from its construction
// on. A look with O_PATH is no open here; an open for reading is.
class OpenWatch {
public:
    explicit OpenWatch(const std::filesystem::path& node) : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        watching_ = inotify_ && ::inotify_add_watch(inotify_.get(), node.c_str(), IN_OPEN | IN_ACCESS) >= 0;
    }
    [[nodiscard]] bool watching() const { return watching_; }

    // The opens and reads seen since the last call (the kernel merges an event
    // with an identical one still unread, so this says "none" or "some").
    int opens() {
        int seen = 0;
        alignas(inotify_event) std::array<char, 4096> events{};
        for (;;) {
            const ssize_t length = ::read(inotify_.get(), events.data(), events.size());
            if (length <= 0) return seen;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events.data() + at);
                seen += (event->mask & (IN_OPEN | IN_ACCESS)) != 0 ? 1 : 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    platform::NativeHandle inotify_;
    bool watching_ = false;
};

}  // namespace quorvex::testing
