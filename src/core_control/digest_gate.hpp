#pragma once

// The gate of every start request: the named file's SHA-256 must equal the
// allowed digest, or nothing runs. These are the gate's pieces; the core control
// runs them in order (see core_control.hpp), hashing in turns on its pool.

#include <array>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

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

// The reply to a start of a file that someone other than the administrator may
// write: its bytes could change between the hash and the start.
inline constexpr std::string_view kChangeableByOthersText =
    "The program requesting execution can be changed by users other than the administrator; the helper "
    "program only starts programs that only the administrator can change.";

// The reply to a start whose argument cannot be passed to a program.
inline constexpr std::string_view kNulInArgumentText = "nul byte found in provided data";

// The reply to a refused start; `computed` is empty when the file could not be read.
std::string refusal_text(std::string_view computed, std::string_view allowed);

// The reply to a start whose file could not be opened as a program. A file that
// cannot be executed is a failed start, which also goes into the log ring; the
// other cases are refusals, which change nothing.
struct OpenRefusal {
    std::string text;
    bool failed_start = false;
};
OpenRefusal open_refusal(const platform::OpenFailure& failure, std::string_view allowed);

}  // namespace quorvex::core_control
