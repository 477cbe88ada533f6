#include "service/hub/core_handlers.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "service/hub/allowed_digest.hpp"
#include "service/hub/core_slot.hpp"
#include "service/hub/digest_gate.hpp"
#include "service/hub/log_ring.hpp"

namespace quorvex::hub {

namespace {

// Starts run here: hashing a file of any size and waiting for an old core to
// end must never hold a thread that serves connections. The pool is smaller
// than the connection workers (one thread on a machine with two), so starts can
// never take every thread that answers ping, stop and logs.
boost::asio::thread_pool& start_pool() {
    static auto* const pool = new boost::asio::thread_pool(std::max(1U, std::thread::hardware_concurrency() / 2));
    return *pool;  // never freed: a start may still run when the process ends
}

void run_start(const StartParams& params, const std::stop_token& stop, const StartDone& done) noexcept {
    std::string text;
    try {
        text = handle_start(params, kAllowedDigest, stop);
    } catch (const std::exception& error) {
        // Out of memory or threads: the start failed, and says so.
        text = error.what();
    }
    try {
        done(std::move(text));
    } catch (...) {
        // The reply could not be handed back; its connection ends by its timeout.
    }
}

}  // namespace

Handlers core_handlers() {
    return Handlers{
        std::string(kAllowedDigest),
        [](StartParams params, std::stop_token stop, StartDone done) {
            boost::asio::post(start_pool(), [params = std::move(params), stop = std::move(stop),
                                             done = std::move(done)] { run_start(params, stop, done); });
        },
        [] { return stop_core(); },
        [] { return render_logs(); },
    };
}

}  // namespace quorvex::hub
