/*
 * Formats a reply head as text in the caller's string, followed by the body when it is neither
 * shared nor answering HEAD. Framing decides the version, the Connection line and whether the body
 * is appended.
 */
#include "http/http1_reply.hpp"

#include <ostream>  // needed by boost/beast/http/status.hpp

#include <boost/beast/http/status.hpp>

namespace quorvex::http {

using control_api::Reply;

void serialize_http1_reply(const Reply& reply, const Http1Framing& framing, std::string& out) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(reply.status));
    out.clear();
    // A version other than 10 is written as HTTP/1.1, and the Connection choice below splits the
    // same way.
    out += framing.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(reply.status);
    out += ' ';
    out.append(reason.data(), reason.size());
    out += "\r\n";
    if (!reply.content_type.empty()) {
        out += "Content-Type: ";
        out += reply.content_type;
        out += "\r\n";
    }
    out += "Date: ";
    out += framing.date;
    out += "\r\n";
    // HTTP/1.1 keeps a connection open by default, HTTP/1.0 closes it.
    if (framing.version == 10 && framing.keep_alive) out += "Connection: keep-alive\r\n";
    if (framing.version != 10 && !framing.keep_alive) out += "Connection: close\r\n";
    out += "Content-Length: ";
    // Written even when no body is appended below, so the peer still learns the length.
    out += std::to_string(reply.body_text().size());
    out += "\r\n\r\n";
    if (!framing.head && !reply.shared_body) out += reply.body_text();
}

}  // namespace quorvex::http
