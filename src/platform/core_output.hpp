#pragma once

// The read end of a core's standard-error pipe as an asynchronous stream on the
// service's runtime: a descriptor (POSIX) or the overlapped server end of a named
// pipe (Windows), read by whoever captures the core's lines.

#include <cstddef>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#ifdef _WIN32
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "platform/native_handle.hpp"
#include "platform/result.hpp"

namespace quorvex::platform {

class CoreOutput {
public:
    explicit CoreOutput(boost::asio::io_context& runtime) : stream_(runtime) {}

    // Hands `pipe` (a SpawnedCore's standard error, or one that an earlier instance
    // handed over) to the runtime, which watches it from now on. Fails when the
    // runtime cannot watch it; `pipe` is closed then.
    Result<void> open(NativeHandle pipe);

    // Reads what the core has written so far, at most `buffer`'s size; the
    // handler takes (error_code, bytes read). One read at a time.
    template <class Handler>
    void async_read_some(boost::asio::mutable_buffer buffer, Handler&& handler) {
        stream_.async_read_some(buffer, std::forward<Handler>(handler));
    }

    // Whether a read that failed with `error` met the end of the output: every
    // writer, the core's descendants included, has closed its end.
    static bool is_end(const boost::system::error_code& error);

    // Closes the read end: a pending read completes with operation_aborted, and
    // whoever still writes gets a broken pipe.
    void close() noexcept;

    // Stops reading without closing the pipe and gives up its handle: a pending
    // read completes with operation_aborted, and what the core writes from now
    // on stays in the pipe for whoever reads it next. POSIX: the descriptor is
    // left non-blocking. Empty when the runtime cannot let go of the handle
    // (Windows before 8.1), which is closed then.
    NativeHandle release() noexcept;

private:
#ifdef _WIN32
    using Stream = boost::asio::windows::stream_handle;
#else
    using Stream = boost::asio::posix::stream_descriptor;
#endif
    Stream stream_;
};

}  // namespace quorvex::platform
