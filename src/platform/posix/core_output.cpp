// A core's standard error as a stream descriptor on the runtime's reactor.

#include "platform/core_output.hpp"

#include <boost/asio/error.hpp>

namespace quorvex::platform {

bool CoreOutput::is_end(const boost::system::error_code& error) { return error == boost::asio::error::eof; }

NativeHandle CoreOutput::release() noexcept { return NativeHandle(stream_.release()); }

}  // namespace quorvex::platform
