// A core's standard error as a stream descriptor on the runtime's reactor.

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

bool CoreOutput::is_end(const boost::system::error_code& error) { return error == boost::asio::error::eof; }

void CoreOutput::close() noexcept {
    boost::system::error_code ignored;
    stream_.close(ignored);
}

NativeHandle CoreOutput::release() noexcept { return NativeHandle(stream_.release()); }

}  // namespace quorvex::platform
