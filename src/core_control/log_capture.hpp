#pragma once

// The capture of one core's standard error on the service's runtime: asynchronous
// reads of the pipe's read end, each fed to a LineSplitter whose entries go into
// the log ring. It has no thread of its own: a pipe that the core's descendants
// keep open after the core has ended costs one handle and one pending read, and
// the capture ends when the pipe ends, whoever held it.

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core_control/line_splitter.hpp"
#include "core_control/log_ring.hpp"
#include "platform/core_output.hpp"
#include "platform/native_handle.hpp"
#include "platform/result.hpp"

namespace quorvex::core_control {

class LogCapture : public std::enable_shared_from_this<LogCapture> {
    struct Private {};

public:
    // Starts reading `pipe` (the read end of a core's standard-error pipe) on
    // `runtime` into `ring` until the pipe ends or a read fails. The capture keeps
    // itself alive while it reads; the weak reference it returns serves `release`.
    // `on_end`, if set, is called once on a runtime thread when the pipe has
    // ended or a read failed, after the last entry is in the ring; never after a
    // release. It must not throw.
    // Fails when the runtime cannot watch the handle; `pipe` is closed then.
    static platform::Result<std::weak_ptr<LogCapture>> begin(boost::asio::io_context& runtime,
                                                             std::shared_ptr<LogRing> ring, platform::NativeHandle pipe,
                                                             std::function<void()> on_end = {});

    // Stops reading and closes the read end: whoever still writes (a descendant
    // of an ended core) gets EPIPE, as once nobody reads. A line begun before is
    // dropped, and `on_end` is not called. Any thread.
    void close() noexcept;

    // Stops reading without closing the pipe and gives up its handle (see
    // CoreOutput::release): what the core writes from now on stays in the pipe
    // for whoever reads it next. A line begun before is cut there. Empty when
    // the capture has ended already. Any thread.
    platform::NativeHandle release();

    LogCapture(Private, boost::asio::io_context& runtime, std::shared_ptr<LogRing> ring);

private:
    // The bytes asked for by one read: a few lines of a chatty core at a time.
    static constexpr std::size_t kReadSize = 8192;

    void read_locked();
    void on_read(const boost::system::error_code& error, std::size_t count) noexcept;

    // Orders the runtime thread that completes a read against `release`, which
    // may come from any thread: the output is never used by two at once.
    std::mutex mutex_;  // taken before the ring's lock, never after it
    platform::CoreOutput output_;
    bool ended_ = false;  // the pipe ended or failed, or was released
    std::shared_ptr<LogRing> ring_;
    std::function<void()> on_end_;
    LineSplitter splitter_;
    std::array<char, kReadSize> buffer_{};
    std::vector<std::string> entries_;  // the entries that one read completes
};

}  // namespace quorvex::core_control
