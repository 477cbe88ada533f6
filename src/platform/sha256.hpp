#pragma once

// SHA-256 (FIPS 180-4): libgcrypt on POSIX, CNG on Windows.

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace quorvex::platform {

class Sha256 {
public:
    using Digest = std::array<std::byte, 32>;

    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();  // NOLINT(performance-trivially-destructible): defined where State is complete

    void update(std::span<const std::byte> data);
    // Completes the computation; the object must not be updated afterwards.
    Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvex::platform
