#include "core_control/log_ring.hpp"

#include "platform/memory.hpp"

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

}  // namespace quorvex::core_control
