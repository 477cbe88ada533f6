// The service host: the runtime that carries the control API, the readiness
// report once the listener accepts, the watchdog's pings, the stop, and every
// way the service can fail to serve.

#include "service_host/service_host.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "callers/audit_trail.hpp"
#include "callers/identification.hpp"
#include "callers/limits.hpp"
#include "control_api/allowed_callers.hpp"
#include "control_api/allowed_origins.hpp"
#include "control_api/control_api.hpp"
#include "core_control/allowed_digest.hpp"
#include "core_control/core_control.hpp"
#include "http/listener.hpp"
#include "platform/allocator_policy.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/service_host_seam.hpp"
#include "service_host/core_custody.hpp"

namespace quorvex::service_host {

namespace {

// The asynchronous runtime: one io_context per serving thread, one thread per
// two logical processors (at least one), the service thread among them: the
// clients of a local service run on the same processors, and on two of them one
// serving thread took less processor time per request than two, with shorter
// waits for the slowest replies. Each context is run by its thread alone
// (concurrency hint 1), so that serving a request neither wakes another thread
// nor waits for one; the listener accepts on the first context and hands the
// connections to the serving ones in turn. Made before what runs on it, so
// that it outlives it.
class ServingContexts {
public:
    ServingContexts() {
        const unsigned count = std::max(1U, std::thread::hardware_concurrency() / 2);
        for (unsigned i = 0; i < count; ++i) contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    }
    ServingContexts(const ServingContexts&) = delete;
    ServingContexts& operator=(const ServingContexts&) = delete;
    // The first goes first: the listener on it holds strands of the others.
    ~ServingContexts() {
        for (auto& context : contexts_) context.reset();
    }

    // The service thread's: it accepts, and captures the cores' output.
    boost::asio::io_context& first() { return *contexts_.front(); }
    std::size_t size() const { return contexts_.size(); }
    boost::asio::io_context& operator[](std::size_t index) { return *contexts_[index]; }

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
};

// The threads that run the serving contexts beside the service thread; ends and
// joins them on destruction.
class Runtime {
public:
    explicit Runtime(ServingContexts& contexts) : contexts_(contexts) {
        serving_.push_back(&contexts.first());
        work_.push_back(boost::asio::make_work_guard(contexts.first()));
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() {
        for (auto* context : serving_) context->stop();
        for (auto& worker : workers_) worker.join();
    }

    // Starts a thread for each context beside the first. A context whose thread
    // cannot start is left out and serves nothing; fewer threads than asked for
    // still serve, none at all, when some were asked for, is the system's
    // refusal, returned.
    platform::Result<void> start_workers() {
        try {
            for (std::size_t i = 1; i < contexts_.size(); ++i) {
                boost::asio::io_context& context = contexts_[i];
                work_.push_back(boost::asio::make_work_guard(context));
                workers_.emplace_back([&context] { serve(context); });
                serving_.push_back(&context);
            }
        } catch (const std::system_error& error) {
            if (workers_.empty()) return platform::OsError{static_cast<std::uint32_t>(error.code().value())};
        }
        return {};
    }

    // Runs `context` until it is stopped. Sessions catch what their handlers
    // throw; should anything slip through, the handler that threw is dropped
    // with the connection it served, and the thread goes on serving the others.
    static void serve(boost::asio::io_context& context) noexcept {
        for (;;) {
            try {
                context.run();
                return;
            } catch (...) {
                continue;
            }
        }
    }

    boost::asio::io_context& context() { return contexts_.first(); }
    // The contexts that have a thread: the first, then the workers'.
    const std::vector<boost::asio::io_context*>& serving() const { return serving_; }

private:
    ServingContexts& contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<boost::asio::io_context*> serving_;
    std::vector<std::thread> workers_;
};

// The service cannot serve (any more): one line on standard error, the reason
// to the manager, a non-zero exit. Out of memory, the system's text cannot be
// had and the line ends with the error's number alone.
[[noreturn]] void fail(platform::OsError error, std::string_view what) noexcept {
    try {
        platform::report_failure(error, std::string(what) + platform::describe(error));
    } catch (...) {
        char line[256];
        const int length =
            std::snprintf(line, sizeof line, "%.*s(os error %" PRIu32 ")",
                          static_cast<int>(std::min<std::size_t>(what.size(), 200)), what.data(), error.code);
        platform::report_failure(error, {line, static_cast<std::size_t>(std::max(length, 0))});
    }
}

// Tells the manager's watchdog, from the runtime itself, that the service is
// alive: each serving thread has connections that only it serves, so a report
// goes out only when every one of them has taken a turn since the last look;
// when one is stuck the reports stop and the manager restarts the service.
// Looks at half the manager's interval, so that one late turn of the runtime
// is not yet a restart.
class WatchdogPinger {
public:
    WatchdogPinger(std::span<boost::asio::io_context* const> serving, std::chrono::microseconds interval)
        : timer_(*serving.front()),
          serving_(serving.begin(), serving.end()),
          period_(interval / 2),
          answered_(serving_.size()) {}

    void start() noexcept { arm(); }

private:
    void arm() noexcept {
        try {
            timer_.expires_after(period_);
            timer_.async_wait([this](boost::system::error_code ec) {
                if (ec) return;
                if (answered_.exchange(0) >= serving_.size()) platform::report_alive();
                for (auto* context : serving_) {
                    boost::asio::post(*context, [this] { answered_.fetch_add(1, std::memory_order_relaxed); });
                }
                arm();
            });
        } catch (...) {
            // Without its reports the manager would end the service a while
            // later, as hung; failing now says why.
            fail(platform::OsError{platform::kErrorOutOfMemory},
                 "Error: the service could not report that it is alive: ");
        }
    }

    boost::asio::steady_timer timer_;
    const std::vector<boost::asio::io_context*> serving_;
    std::chrono::microseconds period_;
    std::atomic<std::size_t> answered_;  // serving threads that took a turn since the last look
};

// The build's caller policy. A list entry that this machine's account database
// does not know admits nobody, and is said once at start-up.
callers::CallerPolicy caller_policy() {
    std::vector<std::string> warnings;
    auto policy = callers::CallerPolicy::parse(control_api::kAllowedCallers, &warnings);
    if (!policy) fail(policy.error(), "Error: the caller policy of this build cannot be read: ");
    for (const std::string& warning : warnings) {
        std::fprintf(stderr, "Caller policy: %s; that entry admits nobody\n", warning.c_str());
    }
    return std::move(*policy);
}

// What callers may hold and how long finding them out may take: the system's
// defaults, or a test build's (tests/CMakeLists.txt): a lookup deadline of
// ten minutes, so that on a slow machine no lookup misses it; fewer connections per
// caller, so that a test fills an account's share quickly; every refusal in
// the audit trail, so that a test that repeats a request finds each; a start-body wait of
// an hour, so that on a slow machine (a sanitizer's) no wait ends before the
// work it waits for, which a test of turns would take for unfairness.
callers::Limits caller_limits() {
    callers::Limits limits;
#ifdef QUORVEX_TEST_LOOKUP_DEADLINE_MS
    limits.lookup.deadline = std::chrono::milliseconds(QUORVEX_TEST_LOOKUP_DEADLINE_MS);
#endif
#ifdef QUORVEX_TEST_CONNECTIONS_PER_CALLER
    limits.max_connections_per_caller = QUORVEX_TEST_CONNECTIONS_PER_CALLER;
#endif
#ifdef QUORVEX_TEST_AUDIT_REFUSALS_PER_INTERVAL
    limits.audit.refusals_per_interval = QUORVEX_TEST_AUDIT_REFUSALS_PER_INTERVAL;
#endif
#ifdef QUORVEX_TEST_START_BUDGET_WAIT_SECONDS
    limits.start_budget_wait_timeout = std::chrono::seconds(QUORVEX_TEST_START_BUDGET_WAIT_SECONDS);
#endif
    return limits;
}

// Serves until a Stop or a failure ends the process; never returns.
//
// Lifetimes: the io_context outlives the core control, whose captures run on
// it, and the store outlives the core control, which keeps its cores there;
// connections and the stop path reference the core control, the control
// API and the session context, so these are declared before the runtime whose
// threads run them. The process ends in report_stopped or report_failure by an
// exit that runs no destructor while those threads may still be inside a
// session: in normal operation nothing here is ever destroyed. Only an
// exception unwinds this frame, and then the runtime, last declared, stops and
// joins its threads before the objects they use go.
void run_service_body() {
    platform::keep_large_blocks_returnable();  // before any thread allocates
    ServingContexts contexts;
    CoreStore store{platform::descriptor_store()};
    // Its timer runs on the runtime, which outlives it.
    callers::AuditTrail audit{contexts.first(), caller_limits().audit};
    core_control::CoreControl control{
        contexts.first(),
        {.digest = std::string(core_control::kAllowedDigest), .size = core_control::kAllowedSize},
        audit,
        store.keeper()};
    control_api::ControlApi api{
        control_api::Handlers{
            .allowed_digest = std::string(control.allowed_digest()),
            .handle_start =
                [&control](control_api::StartParams params, callers::SharedCaller caller, std::stop_token stop,
                           control_api::ReplyDone done) {
                    control.start(std::move(caller), std::move(params.path), std::move(params.arg), std::move(stop),
                                  std::move(done));
                },
            .stop_core = [&control](callers::SharedCaller caller,
                                    const control_api::ReplyDone& done) { control.stop(std::move(caller), done); },
            .render_logs = [&control] { return control.logs(); },
        },
        control_api::allowed_origins(),
        caller_policy(),
        {},
        // Made in place: gcc 12 at -O3 takes a copy of the limits' strings for
        // one that may be used uninitialized.
        caller_limits()};
    api.audit_trail = &audit;
    // Every connection costs a descriptor: the soft limit goes up to the hard
    // one, and the connections of all callers together stay under it, with
    // room for what else the service opens.
    if (const auto descriptors = platform::raise_descriptor_limit()) {
        api.caller_limits.max_connections = callers::Limits::connection_cap_for(*descriptors);
    }
    // Waits for room end on the first serving context's timer.
    api.start_body_budget.run_deadlines_on(contexts.first().get_executor());
    // Its threads run as long as the process; like the rest, never destroyed.
    callers::Identification identification{api.caller_policy, api.caller_limits.lookup};
    http::SessionContext shared{.api = api, .identification = &identification};
    // Declared before the runtime: its handler may be running until the
    // runtime's threads are joined.
    std::optional<WatchdogPinger> watchdog;

    // The core that an earlier instance left, whether it ended on a Stop, by a
    // crash or by a kill.
    const CoreCustody custody{
        .hand_over = [&control] { return control.hand_over(); },
        .adopt = [&control](CoreHandOver core) { control.adopt(std::move(core)); },
    };
    adopt_left_core(custody, store);

    Runtime runtime{contexts};
    if (auto started = runtime.start_workers(); !started) {
        fail(started.error(), "Error: the service could not start its threads: ");
    }

    // Ready means serving: the listener is bound and accepting before the
    // manager hears of it, and a listener that cannot be set up is reported as
    // the reason the service failed, never after a running report.
    auto listening = http::serve_control_api(runtime.serving(), shared, [](boost::system::error_code error) {
        fail(platform::OsError{static_cast<std::uint32_t>(error.value())},
             "Error: the control API stopped accepting connections: ");
    });
    if (!listening) {
        fail(listening.error(),
             "error binding to " + http::to_text(http::kListenAddress) + ": error creating server listener: ");
    }

    if (const auto interval = platform::watchdog_interval()) {
        watchdog.emplace(runtime.serving(), *interval);
        watchdog->start();
    }

    auto running = platform::report_running("Serving on " + http::to_text(http::kListenAddress), [&custody, &store] {
        // Requests in progress are cut off by the exit; the core keeps running,
        // handed to the manager's store where there is one.
        hand_over_core(custody, store);
        platform::report_stopped();
    });
    if (!running) fail(running.error(), "Error: the service could not report that it runs: ");

    Runtime::serve(runtime.context());  // returns only if the runtime is stopped, which nothing does
}

void serve_until_stopped() {
    try {
        run_service_body();
    } catch (const std::system_error& error) {
        fail(platform::OsError{static_cast<std::uint32_t>(error.code().value())}, "Error: the service could not run: ");
    } catch (const std::exception& error) {
        // Out of memory while setting up: the service cannot serve, and says so.
        platform::report_failure(platform::OsError{platform::kErrorOutOfMemory},
                                 std::string("Error: the service could not run: ") + error.what());
    }
}

}  // namespace

std::optional<int> answer_option(const std::vector<std::string>& arguments) {
    if (arguments.size() != 1) return std::nullopt;
    std::string text;
    if (arguments[0] == "--version") {
        text = std::string("quorvex-helper ") + QUORVEX_VERSION +
               "\nallowed digest: " + std::string(core_control::kAllowedDigest) + "\n";
    } else if (arguments[0] == "--help") {
        text = std::string("quorvex-helper ") + QUORVEX_VERSION +
               "\n"
               "A companion service that starts one allowed program, the core, for a client\n"
               "application on this machine, controlled over HTTP on " +
               http::to_text(http::kListenAddress) +
               ".\n"
               "It runs only under a service manager (systemd, or the Windows service control\n"
               "manager as QuorvexHelperService); started any other way it exits with code 1.\n"
               "\n"
               "  --version  the version and the SHA-256 of the one program it starts\n"
               "  --help     this text\n"
               "\n"
               "The README that comes with it tells how to install it and the API.\n";
    } else {
        return std::nullopt;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

int run_service() {
    auto ran = platform::run_as_service(kServiceName, [] { serve_until_stopped(); });
    if (ran) return 0;
    const std::string line = "Error: " + platform::describe(ran.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);  // a service may have no stderr: failures are ignored
    return 1;
}

}  // namespace quorvex::service_host
