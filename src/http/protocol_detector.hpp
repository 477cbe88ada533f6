#pragma once

// The first moments of an admitted connection: its first bytes are read until
// they tell HTTP/1 from HTTP/2 (prior knowledge), then the connection and
// everything read so far go to that protocol's session.

#include "callers/caller.hpp"
#include "callers/connection_registry.hpp"
#include "http/connection.hpp"
#include "http/session_context.hpp"

namespace quorvex::http {

// Runs on the socket's strand. A connection that shows nothing within the
// detection timeout closes; until it has shown its protocol it counts as idle,
// the first to close when its caller needs room.
void detect_protocol_and_serve(ConnectionSocket socket, SessionContext& shared, callers::SharedCaller caller,
                               callers::ConnectionSlot slot);

}  // namespace quorvex::http
