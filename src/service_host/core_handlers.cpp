#include "service_host/core_handlers.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core_control/allowed_digest.hpp"
#include "core_control/core_slot.hpp"
#include "core_control/digest_gate.hpp"
#include "core_control/log_ring.hpp"

namespace quorvex::service_host {

using control_api::Handlers;
using control_api::StartDone;
using control_api::StartParams;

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
        text = core_control::handle_start(params.path, params.arg, core_control::kAllowedDigest, stop);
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
        std::string(core_control::kAllowedDigest),
        [](StartParams params, std::stop_token stop, StartDone done) {
            boost::asio::post(start_pool(), [params = std::move(params), stop = std::move(stop),
                                             done = std::move(done)] { run_start(params, stop, done); });
        },
        [](control_api::StopDone done) { done(core_control::stop_core()); },
        [] { return core_control::render_logs(); },
    };
}

}  // namespace quorvex::service_host
