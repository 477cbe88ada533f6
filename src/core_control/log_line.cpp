#include "core_control/log_line.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvex::core_control {

std::string_view cut_line_terminator(std::string_view line) {
    if (line.empty() || line.back() != '\n') {
        return line;
    }
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

std::string to_valid_utf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

    std::string text;
    text.reserve(bytes.size() + 1);  // room for the line feed that makes it a log entry
    std::size_t valid_from = 0;      // start of the valid bytes not yet copied
    std::size_t i = 0;
    auto replace = [&](std::size_t invalid_end) {
        text.append(bytes.substr(valid_from, i - valid_from));
        text += kReplacement;
        i = valid_from = invalid_end;
    };
    while (i < bytes.size()) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }

        // How many continuation bytes the lead byte announces, and the range the
        // first of them must fall in; the narrowed ranges exclude overlong forms,
        // surrogates and code points above U+10FFFF.
        std::size_t needed = 0;
        std::uint8_t lower = 0x80;
        std::uint8_t upper = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            if (lead == 0xE0) {
                lower = 0xA0;
            } else if (lead == 0xED) {
                upper = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            if (lead == 0xF0) {
                lower = 0x90;
            } else if (lead == 0xF4) {
                upper = 0x8F;
            }
        } else {
            // A stray continuation byte, or a byte that never starts a sequence.
            replace(i + 1);
            continue;
        }

        std::size_t end = i + 1;
        std::size_t seen = 0;
        while (seen < needed && end < bytes.size()) {
            const auto next = static_cast<std::uint8_t>(bytes[end]);
            if (next < lower || next > upper) {
                break;
            }
            lower = 0x80;
            upper = 0xBF;
            ++end;
            ++seen;
        }
        if (seen == needed) {
            i = end;
        } else {
            // The maximal subpart ends before the offending byte, which is then
            // looked at again on its own.
            replace(end);
        }
    }
    text.append(bytes.substr(valid_from));
    return text;
}

}  // namespace quorvex::core_control
