// SHA-256 through libgcrypt, which libsystemd loads into the service anyway:
// one crypto library in memory rather than two.

#include "platform/sha256.hpp"

#include <gcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace quorvex::platform {
namespace {

// libgcrypt fails here only when it cannot allocate or SHA-256 has been disabled
// in its configuration; the service cannot gate anything then.
[[noreturn]] void digest_unavailable() {
    std::fputs("fatal: SHA-256 is not available from libgcrypt\n", stderr);
    std::abort();
}

// libgcrypt must be initialised, by its version check, before any other call;
// once, by whichever thread hashes first, unless a library in the process did it
// already. No secure memory: nothing hashed here is secret, and the pool would
// be locked into memory for nothing.
void initialise_libgcrypt() {
    static const bool initialised = [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) != 0) return true;
        if (gcry_check_version(GCRYPT_VERSION) == nullptr) digest_unavailable();
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    (void)initialised;
}

}  // namespace

struct Sha256::State {
    struct Close {
        void operator()(gcry_md_hd_t handle) const { gcry_md_close(handle); }
    };
    std::unique_ptr<std::remove_pointer_t<gcry_md_hd_t>, Close> handle;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    initialise_libgcrypt();
    gcry_md_hd_t handle = nullptr;
    if (const gcry_error_t error = gcry_md_open(&handle, GCRY_MD_SHA256, 0); error != 0) {
        if (gcry_err_code(error) == GPG_ERR_ENOMEM) throw std::bad_alloc();
        digest_unavailable();
    }
    state_->handle.reset(handle);
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> data) {
    if (data.empty()) return;
    gcry_md_write(state_->handle.get(), data.data(), data.size());
}

Sha256::Digest Sha256::finish() {
    Digest digest{};
    const unsigned char* result = gcry_md_read(state_->handle.get(), GCRY_MD_SHA256);
    if (result == nullptr) digest_unavailable();
    std::memcpy(digest.data(), result, digest.size());
    return digest;
}

}  // namespace quorvex::platform
