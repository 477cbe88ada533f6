#pragma once

// Background work that must not slow the threads that serve clients.

namespace quorvex::platform {

// Lowers the calling thread's scheduling priority to the lowest of normal
// work (POSIX: nice 19 for this thread alone; Windows: THREAD_PRIORITY_LOWEST),
// so that it runs on what the other threads leave and still runs when the
// processors are idle. Processes it creates would inherit the lower priority:
// a thread that starts processes must not call this. Failures change nothing:
// the work then merely competes as an equal.
void lower_current_thread_priority() noexcept;

}  // namespace quorvex::platform
