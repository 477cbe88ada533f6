// The digest text, and hashing a file in turns of blocks.

#include "core_control/file_hasher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "platform/sha256.hpp"

namespace quorvex::core_control {
namespace {

namespace fs = std::filesystem;

std::string sha256_text(std::string_view bytes) {
    platform::Sha256 sha256;
    sha256.update(std::as_bytes(std::span(bytes.data(), bytes.size())));
    return digest_text(sha256.finish());
}

// A file the gate opens on every system: administrator-only, executable, and
// starting like a PE image.
class GateFile {
public:
    explicit GateFile(const std::string& content) {
        path_ = fs::temp_directory_path() / ("quorvex-gate-" + std::to_string(counter_++) + "-" +
                                             std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
        fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    }
    GateFile(const GateFile&) = delete;
    GateFile& operator=(const GateFile&) = delete;
    ~GateFile() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    platform::ExecutableFile open() const {
        auto file = platform::ExecutableFile::open(path_.string());
        EXPECT_TRUE(file);
        return std::move(*file);
    }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

std::string content_of_size(std::size_t size) {
    std::string content = "MZ";
    while (content.size() < size) content.push_back(static_cast<char>('a' + content.size() % 26));
    content.resize(size);
    return content;
}

TEST(DigestText, IsLowercaseHexHighNibbleFirst) {
    EXPECT_EQ(sha256_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The digest of the whole file in one call, as the core control's last turn
// sees it; nothing when the hashing failed.
std::optional<std::string> digest_in_one_turn(platform::ExecutableFile& file, const std::stop_token& stop = {}) {
    FileHasher hasher;
    if (hasher.hash_blocks(file, std::numeric_limits<std::size_t>::max(), stop) != FileHasher::Progress::done) {
        return std::nullopt;
    }
    return hasher.digest();
}

TEST(FileHasher, HashesTheWholeFileAcrossBlocks) {
    constexpr std::size_t kBlock = FileHasher::kBlockSize;
    for (const std::size_t size : {std::size_t{2}, kBlock - 1, kBlock, kBlock + 1, 3 * kBlock + 17}) {
        SCOPED_TRACE(size);
        const std::string content = content_of_size(size);
        const GateFile file(content);
        auto opened = file.open();
        EXPECT_EQ(digest_in_one_turn(opened), sha256_text(content));
    }
}

TEST(FileHasher, AStopEndsTheHashingWithoutADigest) {
    const GateFile file(content_of_size(3 * FileHasher::kBlockSize));
    auto opened = file.open();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(digest_in_one_turn(opened, stop.get_token()), std::nullopt);
}

TEST(FileHasher, TurnsOfBlocksGiveTheSameDigestAndStopBetweenBlocks) {
    constexpr std::size_t kBlock = FileHasher::kBlockSize;
    const std::string content = content_of_size(5 * kBlock + 3);  // six reads, then the end
    const GateFile file(content);
    struct Case {
        std::size_t blocks_per_turn;
        int turns_with_more;
    };
    for (const Case row : {Case{1, 6}, Case{2, 3}, Case{4, 1}, Case{7, 0}}) {
        SCOPED_TRACE(row.blocks_per_turn);
        auto opened = file.open();
        FileHasher hasher;
        int more = 0;
        FileHasher::Progress progress{};
        while ((progress = hasher.hash_blocks(opened, row.blocks_per_turn, {})) == FileHasher::Progress::more) ++more;
        EXPECT_EQ(progress, FileHasher::Progress::done);
        EXPECT_EQ(more, row.turns_with_more);
        EXPECT_EQ(hasher.digest(), sha256_text(content));
    }

    // A stop requested between two turns fails the next one before it reads.
    auto opened = file.open();
    FileHasher hasher;
    std::stop_source stop;
    EXPECT_EQ(hasher.hash_blocks(opened, 1, stop.get_token()), FileHasher::Progress::more);
    stop.request_stop();
    EXPECT_EQ(hasher.hash_blocks(opened, 1, stop.get_token()), FileHasher::Progress::failed);
}

}  // namespace
}  // namespace quorvex::core_control
