#pragma once

#include <cstdint>
#include <utility>

namespace quorvex::platform {

// A descriptor (POSIX) or HANDLE (Windows) that closes itself. `Traits` names the
// value it holds when empty, which values are handles at all, and the close
// call, so one template serves every handle kind.
template <class Traits>
class UniqueHandle {
public:
    using native_type = typename Traits::native_type;

    UniqueHandle() = default;
    explicit UniqueHandle(native_type value) : value_(value) {}
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    [[nodiscard]] native_type get() const { return value_; }
    [[nodiscard]] bool valid() const { return Traits::is_valid(value_); }
    explicit operator bool() const { return valid(); }

    native_type release() { return std::exchange(value_, Traits::invalid()); }
    void reset(native_type value = Traits::invalid()) {
        if (valid()) Traits::close(value_);
        value_ = value;
    }

private:
    native_type value_ = Traits::invalid();
};

}  // namespace quorvex::platform
