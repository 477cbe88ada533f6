// A core's standard error as an overlapped pipe handle on the runtime's I/O
// completion port.

#include "platform/core_output.hpp"

#include <boost/asio/error.hpp>

namespace quorvex::platform {

Result<void> CoreOutput::open(NativeHandle pipe) {
    boost::system::error_code error;
    stream_.assign(pipe.get(), error);
    if (error) return OsError{static_cast<std::uint32_t>(error.value())};
    pipe.release();  // the stream owns it now
    return {};
}

// A read of a pipe whose every writer has gone fails with a broken pipe, not
// with an end of file.
bool CoreOutput::is_end(const boost::system::error_code& error) {
    return error == boost::asio::error::eof || error == boost::asio::error::broken_pipe;
}

void CoreOutput::close() noexcept {
    boost::system::error_code ignored;
    stream_.close(ignored);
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
