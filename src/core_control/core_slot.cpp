#include "core_control/core_slot.hpp"

#include "core_control/log_ring.hpp"

namespace quorvex::core_control {

namespace {

CoreStartOutcome fail_start(std::string text) {
    push_log(text);
    return {CoreStartOutcome::Kind::failed, std::move(text)};
}

}  // namespace

void CoreSlot::stop_locked() {
    if (!core_) return;
    core_->terminate_and_wait();
    core_.reset();  // closes its handles
}

std::string CoreSlot::stop_core() {
    std::lock_guard lock(mutex_);
    stop_locked();
    return {};
}

CoreStartOutcome CoreSlot::start_core(const platform::ExecutableFile& image, std::string_view path,
                                      std::string_view arg) {
    std::lock_guard lock(mutex_);
    stop_locked();

    auto spawned = platform::spawn_core(image, path, arg);
    if (!spawned) {
        const platform::SpawnError& error = spawned.error();
        if (error.kind == platform::SpawnError::Kind::image_mismatch) {
            return {CoreStartOutcome::Kind::image_mismatch, {}};
        }
        return fail_start(platform::describe(error.os_error));
    }

    core_ = std::move(spawned->process);
    if (auto capture = spawn_log_capture(std::move(spawned->standard_error)); !capture) {
        // A core whose standard error nobody reads would block or fail on its
        // first lines; it is ended and the start reported as failed.
        stop_locked();
        return fail_start(platform::describe(capture.error()));
    }
    return {CoreStartOutcome::Kind::started, {}};
}

CoreSlot& core_slot() {
    static CoreSlot* const slot = new CoreSlot();  // never freed: a stop must not race a destructor
    return *slot;
}

std::string stop_core() { return core_slot().stop_core(); }

}  // namespace quorvex::core_control
