#include "platform/sha256.hpp"

#include <windows.h>

#include <bcrypt.h>  // after windows.h, which it needs

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quorvex::platform {

namespace {

[[noreturn]] void hash_failure(const char* call, NTSTATUS status) {
    std::fprintf(stderr, "SHA-256: %s failed with status 0x%08lx\n", call, static_cast<unsigned long>(status));
    std::fflush(nullptr);
    // A broken system, not a failure of one request: end at once with the
    // status abort() gives, without its message box and without running
    // anything that other threads may still be using.
    TerminateProcess(GetCurrentProcess(), 3);
    std::abort();
}

// One provider for the whole process: CNG lets many threads create hashes from
// the same provider handle, and opening it is the costly part.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        if (!BCRYPT_SUCCESS(status)) hash_failure("BCryptOpenAlgorithmProvider", status);
        return handle;
    }();
    return provider;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;

    State() {
        const NTSTATUS status = BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0);
        if (!BCRYPT_SUCCESS(status)) hash_failure("BCryptCreateHash", status);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (hash != nullptr) BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> data) {
    while (!data.empty()) {
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1UL << 30));
        // CNG takes a non-const pointer but only reads the input.
        auto* bytes = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data()));
        const NTSTATUS status = BCryptHashData(state_->hash, bytes, chunk, 0);
        if (!BCRYPT_SUCCESS(status)) hash_failure("BCryptHashData", status);
        data = data.subspan(chunk);
    }
}

Sha256::Digest Sha256::finish() {
    Digest digest{};
    const NTSTATUS status =
        BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(digest.data()), static_cast<ULONG>(digest.size()), 0);
    if (!BCRYPT_SUCCESS(status)) hash_failure("BCryptFinishHash", status);
    return digest;
}

}  // namespace quorvex::platform
