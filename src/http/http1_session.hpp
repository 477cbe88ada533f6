#pragma once

// One HTTP/1.0 or HTTP/1.1 connection.

#include <boost/beast/core/flat_buffer.hpp>

#include "callers/connection_registry.hpp"
#include "http/connection.hpp"
#include "http/session_context.hpp"

namespace quorvex::http {

// Serves requests on `socket` until the peer or the keep-alive rules end the
// connection. `buffer` holds bytes already read from it.
void start_http1_session(ConnectionSocket socket, boost::beast::flat_buffer buffer, SessionContext& shared,
                         callers::SharedCaller caller, callers::ConnectionSlot slot = {});

}  // namespace quorvex::http
