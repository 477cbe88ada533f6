#include "control_api/start_params.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>

namespace quorvex::control_api {

namespace {

namespace json = boost::json;

// Deeper bodies are refused: the reader descends recursively, so the bound
// keeps its stack use small whatever a client sends.
constexpr std::size_t kMaxDepth = 128;

// Where the value being read ends up.
enum class Slot {
    skip,  // inside another member or beyond the second array element
    path,
    arg,
    body,  // the body's own value
};

std::string describe_string(std::string_view text) {
    std::string described = "string \"";
    for (const char c : text) {
        switch (c) {
            case '"': described += "\\\""; break;
            case '\\': described += "\\\\"; break;
            case '\n': described += "\\n"; break;
            case '\r': described += "\\r"; break;
            case '\t': described += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    described += "\\u00";
                    described += kHex[(c >> 4) & 0xf];
                    described += kHex[c & 0xf];
                } else {
                    described += c;
                }
        }
    }
    described += '"';
    return described;
}

// Receives the reader's events and builds the StartParams, or stops the reading
// with a message of its own. Never recurses: nesting is a counter.
class StartParamsHandler {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) { return begin_container(false, ec); }
    bool on_array_begin(json::error_code& ec) { return begin_container(true, ec); }

    bool on_object_end(std::size_t, json::error_code& ec) {
        if (--depth_ != 0) {
            return true;
        }
        if (!have_path_) {
            return refuse("missing field `path`", ec);
        }
        if (!have_arg_) {
            return refuse("missing field `arg`", ec);
        }
        return true;
    }

    bool on_array_end(std::size_t elements, json::error_code& ec) {
        if (--depth_ != 0 || elements == 2) {
            return true;
        }
        return refuse("invalid length " + std::to_string(elements) + ", expected struct StartParams with 2 elements",
                      ec);
    }

    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        add_key_part(part);
        return true;
    }

    bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
        add_key_part(part);
        const bool whole_key_kept = key_length_ == key_.size();
        const Slot slot = !whole_key_kept  ? Slot::skip
                          : key_ == "path" ? Slot::path
                          : key_ == "arg"  ? Slot::arg
                                           : Slot::skip;
        key_.clear();
        key_length_ = 0;
        if (depth_ != 1) {
            return true;  // only a member of the body's object can be a field
        }
        member_slot_ = slot;
        if (slot == Slot::path) {
            if (have_path_) {
                return refuse("duplicate field `path`", ec);
            }
            have_path_ = true;
        } else if (slot == Slot::arg) {
            if (have_arg_) {
                return refuse("duplicate field `arg`", ec);
            }
            have_arg_ = true;
        }
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        if (!in_string_) {
            in_string_ = true;
            string_slot_ = next_value_slot();
        }
        add_string_part(part);
        return true;
    }

    bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
        if (!in_string_) {
            string_slot_ = next_value_slot();
        }
        in_string_ = false;
        add_string_part(part);
        if (string_slot_ == Slot::body) {
            return refuse("invalid type: " + describe_string(body_string_) + ", expected struct StartParams", ec);
        }
        return true;
    }

    // A number is judged once complete; its text, which may come in parts, is
    // kept only where it could be named in a message.
    bool on_number_part(json::string_view part, json::error_code&) {
        add_number_part(part);
        return true;
    }
    bool on_int64(std::int64_t, json::string_view part, json::error_code& ec) { return number("integer", part, ec); }
    bool on_uint64(std::uint64_t, json::string_view part, json::error_code& ec) { return number("integer", part, ec); }
    bool on_double(double, json::string_view part, json::error_code& ec) { return number("floating point", part, ec); }
    bool on_bool(bool value, json::error_code& ec) {
        return scalar([value] { return std::string(value ? "boolean `true`" : "boolean `false`"); }, ec);
    }
    bool on_null(json::error_code& ec) {
        return scalar([] { return std::string("null"); }, ec);
    }

    // Comments are not enabled in the parse options, so these never come.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    const std::string& failure() const { return failure_; }
    StartParams take_params() { return std::move(params_); }

private:
    // Keys longer than the longest field name are never compared, so only that
    // many bytes of them are kept.
    static constexpr std::size_t kLongestName = 4;

    Slot next_value_slot() {
        if (depth_ == 0) {
            return Slot::body;
        }
        if (depth_ > 1) {
            return Slot::skip;
        }
        if (!body_is_array_) {
            return member_slot_;
        }
        const std::size_t index = elements_++;
        return index == 0 ? Slot::path : index == 1 ? Slot::arg : Slot::skip;
    }

    bool begin_container(bool is_array, json::error_code& ec) {
        switch (next_value_slot()) {
            case Slot::path:
            case Slot::arg:
                return refuse(std::string("invalid type: ") + (is_array ? "sequence" : "map") + ", expected a string",
                              ec);
            case Slot::body: body_is_array_ = is_array; break;
            case Slot::skip: break;
        }
        ++depth_;
        return true;
    }

    template <typename Describe>
    bool scalar(Describe describe, json::error_code& ec) {
        switch (next_value_slot()) {
            case Slot::path:
            case Slot::arg: return refuse("invalid type: " + describe() + ", expected a string", ec);
            case Slot::body: return refuse("invalid type: " + describe() + ", expected struct StartParams", ec);
            case Slot::skip: break;
        }
        return true;
    }

    bool number(std::string_view kind, json::string_view last_part, json::error_code& ec) {
        add_number_part(last_part);
        const std::string text = std::move(number_text_);
        number_text_.clear();
        return scalar([&] { return std::string(kind) + " `" + text + "`"; }, ec);
    }

    void add_number_part(json::string_view part) {
        if (depth_ <= 1) {
            number_text_.append(part.data(), part.size());
        }
    }

    void add_key_part(json::string_view part) {
        key_length_ += part.size();
        if (key_length_ <= kLongestName) {
            key_.append(part.data(), part.size());
        }
    }

    void add_string_part(json::string_view part) {
        switch (string_slot_) {
            case Slot::path: params_.path.append(part.data(), part.size()); break;
            case Slot::arg: params_.arg.append(part.data(), part.size()); break;
            case Slot::body: body_string_.append(part.data(), part.size()); break;
            case Slot::skip: break;
        }
    }

    // The reader stops at a false return; the code only has to be set, the
    // message is ours.
    bool refuse(std::string message, json::error_code& ec) {
        failure_ = std::move(message);
        ec = json::error::syntax;
        return false;
    }

    StartParams params_;
    bool have_path_ = false;
    bool have_arg_ = false;

    std::size_t depth_ = 0;  // containers open around the next event
    bool body_is_array_ = false;
    std::size_t elements_ = 0;       // elements of the body's array begun so far
    Slot member_slot_ = Slot::skip;  // set by each key of the body's object

    bool in_string_ = false;
    Slot string_slot_ = Slot::skip;
    std::string body_string_;  // only for describing a body that is a string

    std::string key_;
    std::size_t key_length_ = 0;

    std::string number_text_;

    std::string failure_;
};

using Parser = json::basic_parser<StartParamsHandler>;

json::parse_options parse_options() {
    json::parse_options options;
    options.max_depth = kMaxDepth;
    return options;
}

std::string failure_message(const StartParamsHandler& handler, const json::error_code& ec) {
    if (!handler.failure().empty()) {
        return handler.failure();
    }
    if (ec == json::error::too_deep) {
        return "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    }
    return ec.message();
}

// The reader tells what failed but not where: a failed write reports its whole
// input as consumed. Since its events do not depend on how the input is split,
// a replay finds the place: feed blocks to learn which one fails, then replay
// the blocks before it at once and that one byte by byte. Runs only for bodies
// that are refused anyway.
std::size_t failure_offset(std::string_view body) {
    constexpr std::size_t kBlock = 4096;
    const json::parse_options options = parse_options();
    json::error_code ec;

    std::size_t block_start = 0;
    {
        Parser parser(options);
        while (block_start < body.size()) {
            const std::size_t length = std::min(kBlock, body.size() - block_start);
            if (parser.write_some(true, body.data() + block_start, length, ec) != length || ec) {
                break;
            }
            block_start += length;
        }
    }

    Parser parser(options);
    if (block_start > 0) {
        parser.write_some(true, body.data(), block_start, ec);
    }
    for (std::size_t offset = block_start; offset < body.size(); ++offset) {
        if (parser.write_some(true, body.data() + offset, 1, ec) != 1 || ec) {
            return offset;
        }
    }
    return body.size();  // the failure shows at the end of the input
}

// Line and column (both from 1, the column in bytes) of the byte at `offset`,
// or of the end of the input.
std::string position_text(std::string_view body, std::size_t offset) {
    const std::string_view before = body.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_feed = before.rfind('\n');
    const std::size_t column = last_feed == std::string_view::npos ? offset + 1 : offset - last_feed;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

boost::system::result<StartParams, DecodeError> decode_start_params(std::string_view body) {
    Parser parser(parse_options());
    json::error_code ec;
    const std::size_t consumed = parser.write_some(false, body.data(), body.size(), ec);
    if (!ec && consumed == body.size()) {
        return parser.handler().take_params();
    }
    if (!ec) {
        // The value ended, and what follows it is not whitespace.
        return DecodeError{json::error_code(json::error::extra_data).message() + position_text(body, consumed)};
    }
    return DecodeError{failure_message(parser.handler(), ec) + position_text(body, failure_offset(body))};
}

}  // namespace quorvex::control_api
