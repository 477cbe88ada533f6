/*
 * Feeds known inputs to Sha256 and compares the finished digest, written as hex, with the expected
 * text. One test walks a table of inputs cut into pieces, the other moves a computation between
 * objects halfway through.
 */
#include "platform/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvex::platform {
namespace {

// Writes the high four bits of each byte first, so 0xBA becomes "ba". The digits must stay lower
// case, because the expected digests are compared as text.
std::string hex(const Sha256::Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const std::byte byte : digest) {
        text.push_back(kHex[std::to_integer<unsigned>(byte) >> 4]);
        text.push_back(kHex[std::to_integer<unsigned>(byte) & 0xF]);
    }
    return text;
}

// The span only views the text, which must outlive it.
std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

struct DigestCase {
    const char* name;
    // An empty list means finish() with no update at all, unlike a list holding one empty string.
    std::vector<std::string> pieces;  // fed one update each
    const char* digest;
};

// Vectors from FIPS 180-4's examples; the split inputs check that the state
// carries across updates, also across the 64-byte block boundary.
const std::vector<DigestCase>& digest_cases() {
    // The 56 bytes of "two blocks" need 9 more for padding, which passes 64 and forces a second
    // block. Pieces of 1000 bytes leave 40 over after 15 blocks, so later updates start inside a
    // block.
    static const std::vector<DigestCase> cases = {
        {"empty input", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"empty update", {""}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", {"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abc in three updates",
         {"a", "", "b", "c"},
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks in pieces",
         {"abcdbcdecdefdefgefghfghighij", "hijkijkljklmklmnlmno", "mnopnopq"},
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::vector<std::string>(1000, std::string(1000, 'a')),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return cases;
}

TEST(Sha256, KnownVectors) {
    for (const auto& row : digest_cases()) {
        Sha256 sha;
        for (const auto& piece : row.pieces) sha.update(bytes_of(piece));
        EXPECT_EQ(hex(sha.finish()), row.digest) << row.name;
    }
}

TEST(Sha256, MovedComputationContinues) {
    Sha256 first;
    first.update(bytes_of("ab"));
    // Two bytes are pending here, less than a block, so both the move constructor and the move
    // assignment must carry buffered input.
    Sha256 second(std::move(first));
    Sha256 third;
    third = std::move(second);
    third.update(bytes_of("c"));
    EXPECT_EQ(hex(third.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quorvex::platform
