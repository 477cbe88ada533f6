// A core's standard error as an overlapped pipe handle on the runtime's I/O
// completion port.

#include "platform/core_output.hpp"

#include <boost/asio/error.hpp>

namespace quorvex::platform {

// A read of a pipe whose every writer has gone fails with a broken pipe, not
// with an end of file.
bool CoreOutput::is_end(const boost::system::error_code& error) {
    return error == boost::asio::error::eof || error == boost::asio::error::broken_pipe;
}

NativeHandle CoreOutput::release() noexcept {
    // A handle stays tied to its completion port until the system unties it
    // (Windows 8.1 and later); where it cannot, the handle is of no use to
    // anyone else, and closes.
    boost::system::error_code error;
    NativeHandle handle(stream_.release(error));
    if (error) close();
    return handle;
}

}  // namespace quorvex::platform
