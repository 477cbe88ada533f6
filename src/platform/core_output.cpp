// What handing a core's standard error to the runtime and closing it take on
// either system: the stream type differs, the calls do not. How a read ends and
// how the handle is given up again differ, and stay with each system.

#include "platform/core_output.hpp"

namespace quorvex::platform {

Result<void> CoreOutput::open(NativeHandle pipe) {
    boost::system::error_code error;
    stream_.assign(pipe.get(), error);
    if (error) return OsError{static_cast<std::uint32_t>(error.value())};
    pipe.release();  // the stream owns it now
    return {};
}

void CoreOutput::close() noexcept {
    boost::system::error_code ignored;
    stream_.close(ignored);
}

}  // namespace quorvex::platform
