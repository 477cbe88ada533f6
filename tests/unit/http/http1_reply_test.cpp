/*
 * Compares serialized HTTP/1 replies byte for byte with the expected text. Each table row pairs a
 * reply with its framing, and one loop sends the rows in turn through the serializer into one
 * shared string, so header order and line ends count as well as values.
 */
#include "http/http1_reply.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvex::http {
using control_api::Reply;
namespace {

constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

TEST(SerializeHttp1Reply, FramingByVersionKeepAliveAndMethod) {
    const Reply ok{200, "text/plain; charset=utf-8", "abc"};
    const Reply not_found{404, "", ""};
    struct Case {
        Reply reply;
        Http1Framing framing;
        std::string_view bytes;
    };
    // A Connection header is expected only when the choice differs from the version's default: 1.1
    // stays open unless told to close, 1.0 closes unless told to keep alive. The 405 row sets the
    // third framing field: its body is left out, yet Content-Length still gives the 23 bytes it
    // would have had. An empty content type drops that header, while an empty body still gets a
    // length of 0.
    const std::vector<Case> cases = {
        {ok,
         {11, true, false, kDate},
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
         "Content-Length: 3\r\n\r\nabc"},
        {ok,
         {11, false, false, kDate},
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
         "Connection: close\r\nContent-Length: 3\r\n\r\nabc"},
        {ok,
         {10, true, false, kDate},
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
         "Connection: keep-alive\r\nContent-Length: 3\r\n\r\nabc"},
        {ok,
         {10, false, false, kDate},
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
         "Content-Length: 3\r\n\r\nabc"},
        {Reply{405, "text/plain; charset=utf-8", "HTTP method not allowed"},
         {11, true, true, kDate},
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 23\r\n\r\n"},
        {not_found,
         {11, true, false, kDate},
         "HTTP/1.1 404 Not Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n"},
        {Reply{413, "text/plain", ""},
         {11, true, false, kDate},
         "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
         "Content-Length: 0\r\n\r\n"},
    };
    // Starts non-empty and is reused by each row, so output appended to old text instead of
    // replacing it would fail the comparison.
    std::string out = "left over from an earlier reply";
    for (const Case& c : cases) {
        serialize_http1_reply(c.reply, c.framing, out);
        EXPECT_EQ(out, c.bytes);
    }
}

}  // namespace
}  // namespace quorvex::http
