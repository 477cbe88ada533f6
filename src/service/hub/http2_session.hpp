#pragma once

// One cleartext HTTP/2 connection (prior knowledge: it opened with the client
// connection preface).

#include <boost/beast/core/flat_buffer.hpp>

#include "service/hub/connection.hpp"
#include "service/hub/control_api.hpp"

namespace quorvex::hub {

// Serves streams on `socket` until either side is done. `buffer` holds the bytes
// already read, the preface among them.
void start_http2_session(ConnectionSocket socket, boost::beast::flat_buffer buffer, ControlApi& api);

}  // namespace quorvex::hub
