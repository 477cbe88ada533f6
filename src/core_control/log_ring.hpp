#pragma once

// The log ring: the last 100 lines of the cores' standard error (and the texts of
// failed starts), oldest first, shared by the threads that capture and read it.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace quorvex::core_control {

class LogRing {
public:
    static constexpr std::size_t kCapacity = 100;
    // A longer line is cut into entries of at most this many bytes, so the ring
    // holds at most kCapacity * kMaxEntrySize bytes of text whatever a core writes.
    static constexpr std::size_t kMaxEntrySize = std::size_t{64} * 1024;

    // Appends `text` followed by one LF, evicting the oldest entry when full.
    void push(std::string text);
    // The same for several texts in order, under one hold of the lock.
    void push(std::span<std::string> texts);
    // Every entry, oldest first, joined by "\n", rendered once and shared by
    // every reader until the ring changes or no reader holds it any more: a
    // hundred slow readers of a full ring cost one copy of it, not a hundred.
    [[nodiscard]] std::shared_ptr<const std::string> snapshot() const;

private:
    void append_locked(std::string entry);
    [[nodiscard]] std::string render_locked() const;

    mutable std::mutex mutex_;
    // A circular buffer: storage for every entry exists from the start, so an
    // append never grows anything and eviction is constant time.
    std::array<std::string, kCapacity> entries_;
    std::size_t oldest_ = 0;
    std::size_t count_ = 0;
    // The snapshot of the current content while some reply still sends it;
    // dropped by every append. Held weakly: an idle ring keeps no copy of itself.
    mutable std::weak_ptr<const std::string> snapshot_;
};

}  // namespace quorvex::core_control
