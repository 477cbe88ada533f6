#pragma once

// One cleartext HTTP/2 connection (prior knowledge: it opened with the client
// connection preface).

#include <boost/beast/core/flat_buffer.hpp>

#include "callers/connection_registry.hpp"
#include "http/connection.hpp"
#include "http/session_context.hpp"

namespace quorvex::http {

// Serves streams on `socket` until either side is done. `buffer` holds the bytes
// already read, the preface among them.
void start_http2_session(ConnectionSocket socket, boost::beast::flat_buffer buffer, SessionContext& shared,
                         callers::SharedCaller caller, callers::ConnectionSlot slot = {});

}  // namespace quorvex::http
