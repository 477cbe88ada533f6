#pragma once

// The loopback listener of the control API and the connections it accepts.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "callers/caller.hpp"
#include "callers/connection_registry.hpp"
#include "http/connection.hpp"
#include "http/session_context.hpp"
#include "platform/result.hpp"

namespace quorvex::http {

// Tells who is at the other end of a connection; the listener asks the kernel
// unless a test gives one of its own.
using CallerLookup = std::function<callers::Caller(const ConnectionSocket&)>;

// Serves one accepted connection, on its socket's strand: looks up its caller
// (through `lookup`, or shared.identification), admits it among that caller's
// connections (callers::ConnectionRegistry: past a cap an idle connection closes to make
// room, and the new one closes at once when none is idle), reads its first bytes
// until its protocol is known, then hands it to that protocol's session.
void serve_connection(ConnectionSocket socket, SessionContext& shared, const CallerLookup& lookup = {});

// Where the control API listens: loopback only, on the port its clients know.
struct ListenAddress {
    std::uint32_t ipv4;  // in host order
    std::uint16_t port;
};
inline constexpr ListenAddress kListenAddress{.ipv4 = 0x7F000001, .port = 47890};  // 127.0.0.1

// "127.0.0.1:47890", for messages and the help text.
std::string to_text(ListenAddress address);

// Binds and listens on kListenAddress and accepts on the first of `contexts`;
// the connections are served on all of them, each on one of a fixed set of
// strands made up front, spread over the contexts (connections accepted one
// after the other get different ones, on different contexts). Each accepted
// connection is admitted by the shared callers::ConnectionRegistry first: one that finds
// its caller's connections (or everyone's) at their cap, none of them idle, is
// closed at once. Returns the error when the listener cannot be set up, and
// otherwise once accepting has begun.
// An accept error, or an allocation that fails on the way from one accept to
// the next, costs at most the connection at hand: accepting resumes after
// `accept_retry_delay`. Accepting ends only when an accepted connection's
// local address cannot be read, or when even that retry cannot be set up;
// `on_end`, which must not throw (the service ends there), then receives the
// error.
platform::Result<void> serve_control_api(std::span<boost::asio::io_context* const> contexts, SessionContext& shared,
                                         std::function<void(boost::system::error_code)> on_end);

}  // namespace quorvex::http
