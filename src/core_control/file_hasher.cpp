/*
 * Hashes an open file in bounded steps; the hash state and the file's position carry over from one
 * call to the next.
 */
#include "core_control/file_hasher.hpp"

#include <string_view>

namespace quorvex::core_control {

std::string digest_text(const platform::Sha256::Digest& digest) {
    static constexpr std::string_view kHexDigits = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const std::byte b : digest) {
        const auto value = std::to_integer<unsigned>(b);
        // 0xA7 gives 'a' here, then '7' below.
        text.push_back(kHexDigits[value >> 4]);
        text.push_back(kHexDigits[value & 0x0F]);
    }
    return text;
}

FileHasher::FileHasher() : buffer_(std::make_unique<std::array<std::byte, kBlockSize>>()) {}

FileHasher::Progress FileHasher::hash_blocks(platform::ExecutableFile& file, std::size_t blocks,
                                             const std::stop_token& stop) {
    for (std::size_t i = 0; i < blocks; ++i) {
        if (stop.stop_requested()) return Progress::failed;
        auto read = file.read(*buffer_);
        if (!read) return Progress::failed;
        // Only an empty read marks the end: two full blocks hashed with `blocks` = 2 return more,
        // and the next call returns done.
        if (*read == 0) return Progress::done;
        // After a short read the buffer's tail still holds older bytes, which must stay out of the
        // hash.
        sha256_.update(std::span(buffer_->data(), *read));
    }
    return Progress::more;
}

std::string FileHasher::digest() { return digest_text(sha256_.finish()); }

}  // namespace quorvex::core_control
