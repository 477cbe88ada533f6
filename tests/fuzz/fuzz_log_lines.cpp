// Fuzzes the capture of a core's standard error: the input goes through a real pipe
// into a LogCapture on an io_context (asynchronous reads, each fed to the line
// splitter), cut into writes whose sizes the input chooses, and the ring's entries
// are checked against what every log reader relies on.
//
// Input: the first byte picks the write sizes (0: one write of everything), the rest
// is what the core writes.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core_control/log_capture.hpp"
#include "core_control/log_line.hpp"
#include "core_control/log_ring.hpp"
#include "platform/native_handle.hpp"

namespace {

using quorvex::core_control::LogRing;

// The longest entry text: a longer line is cut into entries of this size.
constexpr std::size_t kMaxEntryText = std::size_t{64} * 1024;
// Lines at most this long stay one entry even when repair triples every byte.
constexpr std::size_t kNeverCutLine = kMaxEntryText / 4;

void require(bool condition) {
    if (!condition) std::abort();
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        std::size_t length = 0;
        std::uint32_t code_point = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code_point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code_point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code_point = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code_point = (code_point << 6) | (next & 0x3F);
        }
        const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (code_point < smallest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Splits what LogRing::snapshot holds back into entries (each ending with its LF),
// or aborts when the text does not have the shape entries without an inner LF give.
std::vector<std::string_view> entries_of(std::string_view rendered) {
    std::vector<std::string_view> entries;
    std::size_t begin = 0;
    while (begin < rendered.size()) {
        if (!entries.empty()) {
            require(rendered[begin] == '\n');  // the blank line between two entries
            ++begin;
            require(begin < rendered.size());
        }
        const std::size_t feed = rendered.find('\n', begin);
        require(feed != std::string_view::npos);
        entries.push_back(rendered.substr(begin, feed + 1 - begin));
        begin = feed + 1;
    }
    return entries;
}

// The lines of `bytes` as a core means them: each up to and with its LF, and a
// last one without LF when the stream ends inside it.
std::vector<std::string_view> lines_of(std::string_view bytes) {
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    while (begin < bytes.size()) {
        const std::size_t feed = bytes.find('\n', begin);
        const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed + 1;
        lines.push_back(bytes.substr(begin, end - begin));
        begin = end;
    }
    return lines;
}

// Writes `bytes` in pieces and waits after each until the reader has taken it
// all, so that every read of the capture returns one piece (or the first 8192
// bytes of it): the same input always gives the same reads.
void write_in_pieces(int pipe, std::string_view bytes, std::uint8_t selector) {
    std::uint32_t state = selector;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        state = state * 1103515245U + 12345U;
        // Sizes up to a little over one read block, most of them small.
        const std::size_t piece = selector == 0 ? bytes.size() : 1 + (state >> 8) % ((state & 1) != 0 ? 64 : 9000);
        const std::size_t length = std::min(piece, bytes.size() - offset);
        std::size_t written = 0;
        while (written < length) {
            const ssize_t count = ::write(pipe, bytes.data() + offset + written, length - written);
            require(count > 0);
            written += static_cast<std::size_t>(count);
        }
        offset += length;
        int pending = 0;
        while (::ioctl(pipe, FIONREAD, &pending) == 0 && pending > 0) std::this_thread::yield();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    int ends[2] = {-1, -1};
    require(::pipe2(ends, O_CLOEXEC) == 0);
    std::thread writer([&] {
        write_in_pieces(ends[1], bytes, selector);
        ::close(ends[1]);
    });
    // The capture is the io_context's only work: run() returns when the pipe ends.
    boost::asio::io_context runtime;
    auto ring = std::make_shared<LogRing>();
    require(
        quorvex::core_control::LogCapture::begin(runtime, ring, quorvex::platform::NativeHandle{ends[0]}).has_value());
    runtime.run();
    writer.join();

    const std::string rendered = *ring->snapshot();
    const std::vector<std::string_view> entries = entries_of(rendered);
    const std::vector<std::string_view> lines = lines_of(bytes);
    require(entries.size() <= LogRing::kCapacity);
    // A line gives one entry or, when cut, several: never fewer entries than lines.
    require(entries.size() >= std::min(lines.size(), LogRing::kCapacity));
    for (const std::string_view entry : entries) {
        require(entry.size() <= kMaxEntryText + 1);
        require(entry.find('\n') == entry.size() - 1);
        require(is_valid_utf8(entry));
    }

    // Without a line long enough to be cut, the entries are exactly the newest
    // lines, each with its terminator cut and its bytes repaired.
    const bool any_long_line =
        std::any_of(lines.begin(), lines.end(), [](std::string_view line) { return line.size() > kNeverCutLine; });
    if (!any_long_line) {
        require(entries.size() == std::min(lines.size(), LogRing::kCapacity));
        const std::size_t first = lines.size() - entries.size();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string expected =
                quorvex::core_control::to_valid_utf8(quorvex::core_control::cut_line_terminator(lines[first + i])) +
                "\n";
            require(entries[i] == expected);
        }
    }
    return 0;
}
