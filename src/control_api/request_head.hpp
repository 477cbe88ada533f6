#pragma once

// The head of one request, as either protocol reads it, one field at a time: the
// facts that the host and origin checks and the endpoint table weigh, and the
// head's bound. Both sessions feed this one head, so that a rule about heads
// (which Host counts, what several of them mean) is the same on HTTP/1 and HTTP/2.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control_api/endpoints.hpp"
#include "control_api/host_check.hpp"
#include "control_api/reply.hpp"

namespace quorvex::control_api {

// How a protocol measures a head against its bound (Limits::max_head_size).
enum class HeadMeasure {
    // HTTP/1: the parser bounds the bytes of the request line and the fields as
    // it reads them, and refuses a larger head before any of it gets here.
    bytes_read,
    // HTTP/2: every field counts its name, its value and 32 bytes, as a header
    // list is counted (RFC 9113, section 6.5.2); past the bound no field is kept.
    header_list,
};

// Status 431, "The request's head is too large", on either protocol.
Reply head_too_large_reply();

class RequestHead {
public:
    // `max_size`: Limits::max_head_size.
    RequestHead(HeadMeasure measure, std::size_t max_size) : measure_(measure), max_size_(max_size) {}

    // HTTP/1's request line; HTTP/2 sends the same as its :method and :path fields.
    void set_request_line(std::string_view method, std::string_view target);

    // One header field, in the order the fields came; the name in any case.
    // HTTP/2's pseudo-header fields (":method", ":path", ":authority") are fields
    // here too: an HTTP/1 field name never begins with ':'.
    //   Host, :authority  the host the request names: :authority where there is
    //                     one, else Host. More than one Host, more than one
    //                     :authority, or a Host that differs from the :authority
    //                     name several hosts, which the host check refuses
    //                     whichever of them is read.
    //   Origin            the first; a second is several origins.
    //   Sec-Fetch-Site    the first; a second makes it "several", which no
    //                     browser sends for an address a person typed.
    //   Content-Type      the first.
    //   Content-Length    the length the body announces: a decimal number, or a
    //                     list of equal ones (HTTP/1 allows repeating it); any
    //                     other value announces nothing. The parsers (HTTP/1's
    //                     framing, nghttp2) refuse a head whose lengths disagree
    //                     before it gets here.
    void add_field(std::string_view name, std::string_view value);

    // Whether the head passed its bound: HeadMeasure::header_list only, since
    // HTTP/1's parser refuses such a head itself. Its reply is
    // head_too_large_reply().
    [[nodiscard]] bool too_large() const { return size_ > max_size_; }
    // What its fields have counted so far (HeadMeasure::header_list).
    [[nodiscard]] std::size_t size() const { return size_; }

    [[nodiscard]] std::string_view method() const { return method_; }
    // What the host and origin checks weigh; views into this head.
    [[nodiscard]] RequestSource source() const;
    // What the endpoint table weighs; views into this head.
    [[nodiscard]] RouteHead route() const;
    // The body length that the head announces, if it does.
    [[nodiscard]] std::optional<std::uint64_t> announced_length() const { return content_length_; }

private:
    // The first of a field that may come once; `several` once it comes again.
    struct Single {
        std::optional<std::string> first;
        bool several = false;

        void note(std::string_view value);
        [[nodiscard]] std::optional<std::string_view> view() const {
            return first ? std::optional<std::string_view>(*first) : std::nullopt;
        }
    };

    void note_content_length(std::string_view value);

    HeadMeasure measure_;
    std::size_t max_size_;
    std::size_t size_ = 0;
    std::string method_;
    std::string target_;
    Single host_;
    Single authority_;
    Single origin_;
    Single fetch_site_;
    std::optional<std::string> content_type_;
    std::optional<std::uint64_t> content_length_;
    bool content_length_broken_ = false;  // a value that announces nothing: later ones do not either
};

}  // namespace quorvex::control_api
