#pragma once

// The loopback listener of the control API and the connections it accepts.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "http/connection.hpp"
#include "http/session_context.hpp"
#include "platform/result.hpp"

namespace quorvex::http {

// Binds and listens on 127.0.0.1:47890 and accepts on `context`, which also
// serves the connections, each on a strand of its own. Returns the error when
// the listener cannot be set up, and otherwise once accepting has begun.
// Accepting ends only when an accepted connection's local address cannot be
// read; `on_end` then receives that error.
// Serves one accepted connection, on its socket's strand: reads its first bytes
// until its protocol is known, then hands it to that protocol's session.
void serve_connection(ConnectionSocket socket, SessionContext& shared);

platform::Result<void> serve_control_api(boost::asio::io_context& context, SessionContext& shared,
                                         std::function<void(boost::system::error_code)> on_end);

}  // namespace quorvex::http
