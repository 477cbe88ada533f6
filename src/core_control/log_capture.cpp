#include "core_control/log_capture.hpp"

#include <cstdio>
#include <exception>

#include <boost/asio/buffer.hpp>

namespace quorvex::core_control {

LogCapture::LogCapture(Private, boost::asio::io_context& runtime, std::shared_ptr<LogRing> ring)
    : output_(runtime), ring_(std::move(ring)) {}

platform::Result<std::weak_ptr<LogCapture>> LogCapture::begin(boost::asio::io_context& runtime,
                                                              std::shared_ptr<LogRing> ring,
                                                              platform::NativeHandle pipe,
                                                              std::function<void()> on_end) {
    auto capture = std::make_shared<LogCapture>(Private{}, runtime, std::move(ring));
    capture->on_end_ = std::move(on_end);
    std::lock_guard lock(capture->mutex_);
    if (auto opened = capture->output_.open(std::move(pipe)); !opened) return opened.error();
    capture->read_locked();
    return std::weak_ptr<LogCapture>(capture);
}

void LogCapture::close() noexcept {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    // The pending read completes with operation_aborted and ends the capture.
    output_.close();
}

platform::NativeHandle LogCapture::release() {
    std::lock_guard lock(mutex_);
    if (ended_) return {};
    ended_ = true;
    // The pending read completes with operation_aborted and ends the capture.
    return output_.release();
}

void LogCapture::read_locked() {
    output_.async_read_some(boost::asio::buffer(buffer_),
                            [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                                self->on_read(error, count);
                            });
}

void LogCapture::on_read(const boost::system::error_code& error, std::size_t count) noexcept {
    bool pipe_ended = false;
    try {
        std::lock_guard lock(mutex_);
        // Bytes read before a release still belong to this capture.
        splitter_.feed(std::string_view(buffer_.data(), count), entries_);
        if (platform::CoreOutput::is_end(error)) splitter_.finish(entries_);
        // One hold of the ring's lock per read rather than per line.
        ring_->push(entries_);
        entries_.clear();
        // Any other failure drops the unfinished line. The pipe closes with the
        // capture, once this handler has returned.
        if (error || ended_) {
            pipe_ended = !ended_;  // a release or a close is no end of the pipe
            ended_ = true;
        } else {
            read_locked();
        }
    } catch (const std::exception& failure) {
        // Out of memory, say: this core's capture ends (its pipe closes with it)
        // and the service goes on. Said without allocating.
        std::fputs("Error: the capture of a core's standard error ended: ", stderr);
        std::fputs(failure.what(), stderr);
        std::fputs("\n", stderr);
        pipe_ended = true;
    }
    // Outside the lock: the callback may take locks of its own.
    if (pipe_ended && on_end_) on_end_();
}

}  // namespace quorvex::core_control
