#pragma once

// The hashing of a file a start names, whose SHA-256 must equal the allowed
// digest or nothing runs. The core control decides (see core_control.hpp),
// hashing in turns on its pool; start_refusals.hpp holds what it replies.

#include <array>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/executable_file.hpp"
#include "platform/result.hpp"
#include "platform/sha256.hpp"

namespace quorvex::core_control {

// 64 lowercase hexadecimal characters, two per byte, high four bits first.
std::string digest_text(const platform::Sha256::Digest& digest);

// Hashes a file block by block, a few blocks per call, so that the caller can
// let other work run between two calls whatever the file's size. Memory use
// stays the same whatever the size. A stop requested on the token is looked at
// before every block.
class FileHasher {
public:
    // The block is larger than a page so that a large file costs few system
    // calls per byte hashed.
    static constexpr std::size_t kBlockSize = std::size_t{64} * 1024;

    enum class Progress {
        more,    // call again
        done,    // the whole file is hashed: digest() is ready
        failed,  // a read failed, or a stop was requested: there is no digest
    };

    FileHasher();

    // Hashes at most `blocks` blocks of `file`, from its current position on.
    Progress hash_blocks(platform::ExecutableFile& file, std::size_t blocks, const std::stop_token& stop);

    // The digest text, once hash_blocks has returned done.
    [[nodiscard]] std::string digest();

private:
    std::unique_ptr<std::array<std::byte, kBlockSize>> buffer_;
    platform::Sha256 sha256_;
};

}  // namespace quorvex::core_control
