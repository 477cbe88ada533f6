#pragma once

// The gate of every start request: the named file's SHA-256 must equal the
// allowed digest, or nothing runs.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/executable_file.hpp"
#include "platform/result.hpp"
#include "platform/sha256.hpp"

namespace quorvex::core_control {

// 64 lowercase hexadecimal characters, two per byte, high four bits first.
std::string digest_text(const platform::Sha256::Digest& digest);

// The digest text of everything `file` holds from its current position to its
// end; nothing when the file cannot be read or a stop is requested on `stop`,
// which is looked at before every block.
std::optional<std::string> file_digest(platform::ExecutableFile& file, std::stop_token stop = {});

// The reply to a start of a file that someone other than the administrator may
// write: its bytes could change between the hash and the start.
inline constexpr std::string_view kChangeableByOthersText =
    "The program requesting execution can be changed by users other than the administrator; the helper "
    "program only starts programs that only the administrator can change.";

// The reply to a refused start; `computed` is empty when the file could not be read.
std::string refusal_text(std::string_view computed, std::string_view allowed);

// Hashes the file at `path` and starts it, from the very handle it was
// hashed through, only if the digest equals `allowed_digest` and only the
// administrator may change the file. Returns the reply body: empty when the core
// has started. A start turned down before the process is created leaves the
// running core alone.
// A stop requested on `stop` while the file is hashed (the client has gone) ends
// the hashing within one block and changes nothing.
std::string handle_start(std::string_view path, std::string_view arg, std::string_view allowed_digest, std::stop_token stop = {});

}  // namespace quorvex::core_control
