#include "core_control/digest_gate.hpp"

#include <array>

#include "core_control/core_slot.hpp"
#include "core_control/log_ring.hpp"

namespace quorvex::core_control {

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

std::optional<std::string> file_digest(platform::ExecutableFile& file, std::stop_token stop) {
    // Memory use stays the same whatever the file's size. The block is larger than
    // a page so that a large file costs few system calls per byte hashed.
    constexpr std::size_t kReadSize = std::size_t{64} * 1024;
    auto buffer = std::make_unique<std::array<std::byte, kReadSize>>();
    platform::Sha256 sha256;
    for (;;) {
        if (stop.stop_requested()) return std::nullopt;
        auto read = file.read(*buffer);
        if (!read) return std::nullopt;
        if (*read == 0) break;
        sha256.update(std::span(buffer->data(), *read));
    }
    return digest_text(sha256.finish());
}

namespace {

// A start that fails is told to the client and kept in the log ring.
std::string failed_start(std::string text) {
    push_log(text);
    return text;
}

}  // namespace

std::string refusal_text(std::string_view computed, std::string_view allowed) {
    std::string text = "The SHA256 hash of the program requesting execution is: ";
    text += computed;
    text += ". The helper program only allows execution of applications with the SHA256 hash: ";
    text += allowed;
    text += ".";
    return text;
}

std::string handle_start(std::string_view path, std::string_view arg, std::string_view allowed_digest, std::stop_token stop) {
    // Every check that can turn the start down runs before the running core is
    // touched: a start that cannot succeed leaves it running.
    auto file = platform::ExecutableFile::open(path);
    if (!file) {
        const platform::OpenFailure& failure = file.error();
        switch (failure.kind) {
            case platform::OpenFailure::Kind::unreadable: return refusal_text({}, allowed_digest);
            case platform::OpenFailure::Kind::not_local: return platform::describe(failure.error);
            case platform::OpenFailure::Kind::changeable_by_others: return std::string(kChangeableByOthersText);
            case platform::OpenFailure::Kind::not_executable: return failed_start(platform::describe(failure.error));
        }
    }

    std::string computed;
    if (auto digest = file_digest(*file, stop)) computed = std::move(*digest);
    if (computed.size() != 64 || computed != allowed_digest) return refusal_text(computed, allowed_digest);

    if (arg.find('\0') != std::string::npos) return failed_start("nul byte found in provided data");

    CoreStartOutcome outcome = core_slot().start_core(*file, path, arg);
    if (outcome.kind == CoreStartOutcome::Kind::image_mismatch) return refusal_text(computed, allowed_digest);
    return std::move(outcome.text);
}

}  // namespace quorvex::core_control
