#include "service_host/service_host.hpp"

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/service_manager.hpp"
#include "core_control/allowed_digest.hpp"
#include "core_control/core_control.hpp"
#include "control_api/allowed_origins.hpp"
#include "control_api/control_api.hpp"
#include "http/listener.hpp"
#include "service_host/control_table.hpp"

namespace quorvex::service_host {

namespace {

// The one piece of state the host keeps: where status reports go. Written once by
// service_entry before any control can arrive, read by the Stop path.
std::atomic<std::uintptr_t> status_handle{0};

constexpr platform::ServiceStatus kRunningReport{
    platform::kServiceWin32OwnProcess, platform::kServiceRunning, platform::kServiceAcceptStop, 0, 0, 0, 0};
constexpr platform::ServiceStatus kStoppedReport{
    platform::kServiceWin32OwnProcess, platform::kServiceStopped, 0, 0, 0, 0, 0};

// Reports the stopped state and ends the process. Requests in progress are cut
// off and a running core keeps running: a stop ends the service, not the core.
[[noreturn]] void stop_service() {
    (void)platform::set_service_status(platform::StatusHandle{status_handle.load()}, kStoppedReport);
    platform::exit_process(0);
}

// The asynchronous runtime's threads: one per logical processor run the
// io_context that accepts and serves every connection; the service thread is
// one of them.
class Runtime {
public:
    explicit Runtime(boost::asio::io_context& context)
        : context_(context), work_(boost::asio::make_work_guard(context)) {}
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() {
        context_.stop();
        for (auto& worker : workers_) worker.join();
    }

    // Starts the threads beside the service thread; false when the system has
    // none to give and there is more than one logical processor.
    bool start_workers() {
        const unsigned count = std::max(1U, std::thread::hardware_concurrency());
        try {
            for (unsigned i = 1; i < count; ++i) workers_.emplace_back([this] { serve(context_); });
        } catch (const std::system_error&) {
            return count == 1 || !workers_.empty();
        }
        return true;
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

    boost::asio::io_context& context() { return context_; }

private:
    boost::asio::io_context& context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
};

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
               "application on this machine, controlled over HTTP on 127.0.0.1:47890.\n"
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
    auto dispatched = platform::run_service_dispatcher(kServiceName, &service_entry);
    if (dispatched) return 0;
    const std::string line = "Error: " + platform::describe(dispatched.error()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);  // a service may have no stderr: failures are ignored
    return 1;
}

namespace {

// The endpoint table still takes a stop's reply as a return value: until it
// takes it asynchronously, the connection's thread waits here while the slot
// strand ends the core (a kill and the wait for its end, never a hashing).
std::string stop_and_wait(core_control::CoreControl& control) {
    auto stopped = std::make_shared<std::promise<std::string>>();
    auto reply = stopped->get_future();
    control.stop([stopped](std::string text) { stopped->set_value(std::move(text)); });
    return reply.get();
}

void run_service_body() {
    // Declared in this order so that the io_context outlives the core control,
    // whose captures run on it, and both, with the API, outlive the threads that
    // serve connections.
    boost::asio::io_context context;
    core_control::CoreControl control{context, std::string(core_control::kAllowedDigest)};
    control_api::ControlApi api{
        control_api::Handlers{
            .allowed_digest = std::string(control.allowed_digest()),
            .handle_start =
                [&control](control_api::StartParams params, std::stop_token stop, control_api::StartDone done) {
                    control.start(std::move(params.path), std::move(params.arg), std::move(stop), std::move(done));
                },
            .stop_core = [&control] { return stop_and_wait(control); },
            .render_logs = [&control] { return control.logs(); },
        },
        control_api::allowed_origins()};
    http::SessionContext shared{api, {}};
    Runtime runtime{context};
    if (!runtime.start_workers()) return;

    auto handle = platform::register_service_control_handler(kServiceName, &handle_service_control, nullptr);
    if (!handle) return;
    status_handle.store(handle->value);

    // Running is reported before the listener exists; a listener that then fails
    // ends the process.
    if (!platform::set_service_status(*handle, kRunningReport)) return;

    auto listening = http::serve_control_api(runtime.context(), shared, [](boost::system::error_code) {});
    if (!listening) {
        const std::string message = "error binding to 127.0.0.1:47890: error creating server listener: " +
                                    platform::describe(listening.error()) + "\n";
        std::fwrite(message.data(), 1, message.size(), stderr);
        platform::abort_process();
    }
    Runtime::serve(runtime.context());
}

}  // namespace

void service_entry(std::vector<std::string> arguments) {
    (void)arguments;  // the control manager's start arguments configure nothing
    try {
        run_service_body();
    } catch (const std::exception& error) {
        // Out of memory or threads while setting up: the service cannot serve,
        // and says so instead of ending without a word.
        const std::string line = std::string("Error: the service could not run: ") + error.what() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        platform::exit_process(1);
    }
}

std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t /*event_type*/, void* /*event_data*/,
                                     void* /*context*/) {
    const ControlDecision decision = decide_control(control);
    if (decision.stop) {
        // The control manager waits for this handler's answer; it must not be cut
        // off by the exit, so the stop runs on a thread of its own.
        try {
            std::thread(stop_service).detach();
        } catch (const std::system_error&) {
            stop_service();
        }
    }
    return decision.result;
}

}  // namespace quorvex::service_host
