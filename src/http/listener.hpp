#pragma once

// The loopback listener of the control API and the connections it accepts.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "http/session_context.hpp"

namespace quorvex::http {

// Sets up the listener on 127.0.0.1:47890 and accepts on `accept_context`;
// connections are served on `connection_context`. A listener that cannot be set
// up ends the process. Returns once accepting has begun; accepting ends only when
// an accepted connection's local address cannot be read, and `on_end` then
// receives that error.
void serve_control_api(boost::asio::io_context& accept_context, boost::asio::io_context& connection_context,
                       SessionContext& shared, std::function<void(boost::system::error_code)> on_end);

}  // namespace quorvex::http
