#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace quorvex::platform {
namespace {

// libcrypto fails here only when it cannot allocate or SHA-256 has been disabled
// in its configuration; the service cannot gate anything then.
[[noreturn]] void digest_unavailable() {
    std::fputs("fatal: SHA-256 is not available from libcrypto\n", stderr);
    std::abort();
}

}  // namespace

struct Sha256::State {
    struct ContextFree {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, ContextFree> context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context.reset(EVP_MD_CTX_new());
    if (!state_->context) throw std::bad_alloc();
    if (EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) digest_unavailable();
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) != 1) digest_unavailable();
}

Sha256::Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1 ||
        length != digest.size()) {
        digest_unavailable();
    }
    return digest;
}

}  // namespace quorvex::platform
