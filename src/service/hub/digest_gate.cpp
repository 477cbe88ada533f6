/*
 * Gates the start of a core on the SHA-256 of its program file. The file is opened once, hashed
 * block by block, and that same open file goes on to the core slot, so the bytes hashed and the
 * file handed over share one opening. A mismatch, or a file that cannot be opened or read, is
 * answered with the refusal text.
 */
#include "service/hub/digest_gate.hpp"

#include <array>

#include "service/hub/core_slot.hpp"

namespace quorvex::hub {

// Lowercase, high half first: byte 0xAF gives "af". The gate compares the text exactly, so the
// case matters.
std::string digest_text(const platform::Sha256::Digest& digest) {
    static constexpr std::string_view kHexDigits = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const std::byte b : digest) {
        const auto value = std::to_integer<unsigned>(b);
        text.push_back(kHexDigits[value >> 4]);
        text.push_back(kHexDigits[value & 0x0F]);
    }
    return text;
}

platform::Result<std::string> file_digest(platform::ExecutableFile& file) {
    // Memory use stays the same whatever the file's size. The block is larger than
    // a page so that a large file costs few system calls per byte hashed.
    constexpr std::size_t kReadSize = std::size_t{64} * 1024;
    auto buffer = std::make_unique<std::array<std::byte, kReadSize>>();
    platform::Sha256 sha256;
    for (;;) {
        auto read = file.read(*buffer);
        if (!read) return read.error();
        if (*read == 0) break;
        sha256.update(std::span(buffer->data(), *read));
    }
    return digest_text(sha256.finish());
}

std::string refusal_text(std::string_view computed, std::string_view allowed) {
    std::string text = "The SHA256 hash of the program requesting execution is: ";
    text += computed;
    text += ". The helper program only allows execution of applications with the SHA256 hash: ";
    text += allowed;
    text += ".";
    return text;
}

std::string handle_start(const StartParams& params, std::string_view allowed_digest) {
    auto file = platform::ExecutableFile::open(params.path);
    std::string computed;
    if (file) {
        if (auto digest = file_digest(*file)) computed = std::move(*digest);
    }
    // A failed open or read leaves the digest empty; the length test refuses it whatever the
    // allowed text is.
    if (computed.size() != 64 || computed != allowed_digest) return refusal_text(computed, allowed_digest);

    CoreStartOutcome outcome = core_slot().start_core(*file, params.path, params.arg);
    // The slot can still report a mismatch of its own; the client then reads the same refusal.
    if (outcome.kind == CoreStartOutcome::Kind::image_mismatch) return refusal_text(computed, allowed_digest);
    return std::move(outcome.text);
}

}  // namespace quorvex::hub
