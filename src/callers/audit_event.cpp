// How an audit event becomes a line and fields: the escaping, the bounds and
// the ids; see audit_event.hpp.

#include "callers/audit_event.hpp"

#include <algorithm>

namespace quorvex::callers {

namespace {

// Each bound is on the escaped text, where one byte may take four: a path of
// PATH_MAX characters fits, a path of a megabyte costs a line of a few KiB.
constexpr std::size_t kMaxDescription = 256;  // caller, account, request
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxDigest = 128;
constexpr std::size_t kMaxReason = 1024;

struct Escaped {
    std::string text;
    std::size_t cut_from = 0;  // the size of the whole input, when it was cut
};

// The length of the valid UTF-8 sequence at the start of `bytes`, or 0 when
// it starts with none (a stray continuation byte, a truncated sequence, an
// overlong form, a surrogate, or a code point past U+10FFFF).
std::size_t utf8_sequence_length(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const auto within = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i < bytes.size() && byte(i) >= low && byte(i) <= high;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    // The range of the second byte that keeps the form shortest and in range.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;  // a continuation byte, C0 and C1 (always overlong), F5 and above
    }
    if (!within(1, low, high)) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (!within(i, 0x80, 0xBF)) return 0;
    }
    return length;
}

// Valid, but a viewer would act on them: C1 controls (U+0080-U+009F, which
// some terminals take as escape sequences), the line and paragraph separators,
// and the bidirectional overrides and isolates that show text in another order.
bool moves_text(std::string_view sequence) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    if (sequence.size() == 2) return byte(0) == 0xC2 && byte(1) <= 0x9F;
    if (sequence.size() != 3) return false;
    if (byte(0) != 0xE2) return false;
    if (byte(1) == 0x80) return byte(2) >= 0xA8 && byte(2) <= 0xAE;  // U+2028-U+202E
    if (byte(1) == 0x81) return byte(2) >= 0xA6 && byte(2) <= 0xA9;  // U+2066-U+2069
    return false;
}

void append_hex(std::string& out, std::string_view bytes) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
}

Escaped escape_bounded(std::string_view bytes, std::size_t max_size) {
    Escaped escaped;
    std::string& out = escaped.text;
    out.reserve(std::min(bytes.size(), max_size));
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::string_view rest = bytes.substr(i);
        const std::size_t length = utf8_sequence_length(rest);
        const std::string_view unit = rest.substr(0, length == 0 ? 1 : length);
        const auto first = static_cast<unsigned char>(unit[0]);
        std::size_t cost = unit.size();
        enum class Form { as_is, backslash, hex } form = Form::as_is;
        if (length == 0 || first < 0x20 || first == 0x7F || moves_text(unit)) {
            form = Form::hex;
            cost = 4 * unit.size();
        } else if (first == '\\' || first == '"') {
            form = Form::backslash;
            cost = 2;
        }
        if (out.size() + cost > max_size) {
            escaped.cut_from = bytes.size();
            break;
        }
        switch (form) {
            case Form::as_is: out.append(unit); break;
            case Form::backslash: out.append({'\\', unit[0]}); break;
            case Form::hex: append_hex(out, unit); break;
        }
        i += unit.size();
    }
    return escaped;
}

std::string cut_marker(std::size_t cut_from) {
    return cut_from == 0 ? std::string() : " [cut from " + std::to_string(cut_from) + " bytes]";
}

// `label "text"`, the marker after the closing quote.
void append_quoted(std::string& line, std::string_view label, std::string_view bytes, std::size_t max_size) {
    const Escaped escaped = escape_bounded(bytes, max_size);
    line.append(label).append(" \"").append(escaped.text).append("\"").append(cut_marker(escaped.cut_from));
}

std::string who_line(std::string_view kind, const AuditEvent& event) {
    std::string line(kind);
    append_quoted(line, ": caller", event.caller, kMaxDescription);
    append_quoted(line, ", account", event.account, kMaxDescription);
    return line;
}

std::string line_of(const AuditEvent& event) {
    switch (event.kind) {
        case AuditKind::start_accepted: {
            std::string line = who_line("start accepted", event);
            append_quoted(line, ", path", event.path, kMaxPath);
            append_quoted(line, ", digest", event.digest, kMaxDigest);
            if (event.core_pid) line += ", core pid " + std::to_string(*event.core_pid);
            if (event.replaced_pid) line += ", replaced core pid " + std::to_string(*event.replaced_pid);
            return line;
        }
        case AuditKind::start_refused: {
            std::string line = who_line("start refused", event);
            append_quoted(line, ", path", event.path, kMaxPath);
            append_quoted(line, ", reason", event.reason, kMaxReason);
            return line;
        }
        case AuditKind::stop: {
            std::string line = who_line("stop", event);
            if (event.core_pid) line += ", ended core pid " + std::to_string(*event.core_pid);
            if (!event.reason.empty()) append_quoted(line, ", reason", event.reason, kMaxReason);
            return line;
        }
        case AuditKind::caller_refused: {
            std::string line = who_line("caller refused", event);
            append_quoted(line, ", request", event.request, kMaxDescription);
            append_quoted(line, ", reason", event.reason, kMaxReason);
            return line;
        }
        case AuditKind::refusals_coalesced: {
            std::string line = std::to_string(event.refusals) + " more refused requests from ";
            if (event.other_accounts) return line + "other accounts";
            append_quoted(line, "account", event.account, kMaxDescription);
            return line;
        }
    }
    return {};
}

std::string number_or_empty(const std::optional<std::int64_t>& number) {
    return number ? std::to_string(*number) : std::string();
}

platform::AuditEvent platform_event(AuditKind kind) {
    switch (kind) {
        case AuditKind::start_accepted: return platform::AuditEvent::start_accepted;
        case AuditKind::start_refused: return platform::AuditEvent::start_refused;
        case AuditKind::stop: return platform::AuditEvent::stop;
        case AuditKind::caller_refused: return platform::AuditEvent::caller_refused;
        case AuditKind::refusals_coalesced: return platform::AuditEvent::refusals_coalesced;
    }
    return platform::AuditEvent::start_refused;
}

}  // namespace

AuditEvent audit_event(AuditKind kind, const Caller* caller) {
    AuditEvent event{.kind = kind};
    if (caller == nullptr) {
        event.caller = "unidentified caller";
        event.account = "unknown";
    } else {
        event.caller = caller->description;
        event.account = caller->account;
    }
    return event;
}

std::string_view message_id(AuditKind kind) {
    switch (kind) {
        case AuditKind::start_accepted: return "29f586d4ce464b3a976d6011c070b83c";
        case AuditKind::start_refused: return "50bd8fc004a646e988d48beb914f65c9";
        case AuditKind::stop: return "4e48b91869bf48028efd6373ea836897";
        case AuditKind::caller_refused: return "068d88d223ef45b7824baa40d561ba4c";
        case AuditKind::refusals_coalesced: return "39f14020e22e4423a7ded3d838e0203d";
    }
    return {};
}

int priority(AuditKind kind) {
    switch (kind) {
        case AuditKind::start_accepted:
        case AuditKind::stop: return 5;
        case AuditKind::start_refused:
        case AuditKind::caller_refused:
        case AuditKind::refusals_coalesced: return 4;
    }
    return 4;
}

std::string escape(std::string_view bytes, std::size_t max_size) {
    Escaped escaped = escape_bounded(bytes, max_size);
    return escaped.text + cut_marker(escaped.cut_from);
}

ShapedEvent::ShapedEvent(const AuditEvent& event)
    : kind_(event.kind),
      line_(line_of(event)),
      values_{
          escape(event.caller, kMaxDescription),
          escape(event.account, kMaxDescription),
          escape(event.request, kMaxDescription),
          escape(event.path, kMaxPath),
          escape(event.digest, kMaxDigest),
          number_or_empty(event.core_pid),
          number_or_empty(event.replaced_pid),
          escape(event.reason, kMaxReason),
          event.kind == AuditKind::refusals_coalesced ? std::to_string(event.refusals) : std::string(),
      } {
    for (std::size_t i = 0; i < fields_.size(); ++i) fields_[i] = {.name = kFieldNames[i], .value = values_[i]};
}

platform::AuditEntry ShapedEvent::entry() const {
    return {
        .event = platform_event(kind_),
        .message_id = message_id(kind_),
        .priority = priority(kind_),
        .line = line_,
        .fields = fields_,
    };
}

}  // namespace quorvex::callers
