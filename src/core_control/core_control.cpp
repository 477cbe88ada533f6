#include "core_control/core_control.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/post.hpp>

#include "core_control/file_hasher.hpp"
#include "core_control/log_capture.hpp"
#include "core_control/start_refusals.hpp"
#include "platform/executable_file.hpp"
#include "platform/thread_priority.hpp"

namespace quorvex::core_control {

namespace {

// Blocks hashed in one turn on the pool (256 KiB, well under a millisecond on
// current processors): files hashed at the same time take turns, so a small one
// is not held up by a large one, and queueing the next turn costs next to
// nothing beside it.
constexpr std::size_t kBlocksPerTurn = 4;

constexpr std::chrono::milliseconds kEndingGrace{200};

unsigned hash_pool_size() { return std::max(1U, std::thread::hardware_concurrency() / 2); }

void reply(const CoreControl::ReplyDone& done, std::string text) noexcept {
    try {
        done(std::move(text));
    } catch (...) {
        // The reply could not be handed back; its connection ends by its timeout.
    }
}

// Out of memory or threads: the request failed, and says so.
void reply_failure(const CoreControl::ReplyDone& done, const std::exception& error) noexcept {
    try {
        done(error.what());
    } catch (...) {
    }
}

}  // namespace

struct CoreControl::StartJob {
    // Whose start it is; the turns of hashing are shared between callers'
    // accounts.
    callers::SharedCaller caller;
    std::string path;
    std::string arg;
    std::stop_token stop;
    ReplyDone done;
    std::optional<platform::ExecutableFile> file;  // opened in the first turn
    FileHasher hasher;
    std::string computed;  // the digest text, once the whole file is hashed
    // The caller could open the file itself, and may learn its digest and why
    // it was refused; otherwise the file was opened with the service's rights.
    bool caller_may_read = false;
};

CoreControl::CoreControl(boost::asio::io_context& runtime, AllowedProgram allowed, callers::AuditTrail& audit,
                         CoreKeeper keeper, CoreControlLimits limits)
    : runtime_(runtime),
      allowed_(std::move(allowed)),
      audit_(audit),
      ring_(std::make_shared<LogRing>()),
      keeper_(std::move(keeper)),
      limits_(limits),
      output_ends_(std::make_shared<OutputEnds>()),
      hash_pool_(hash_pool_size()),
      slot_(boost::asio::make_strand(slot_thread_)) {
    output_ends_->control = this;
}

CoreControl::~CoreControl() {
    {
        std::lock_guard lock(output_ends_->mutex);
        output_ends_->control = nullptr;
    }
    closing_.request_stop();
    hash_pool_.join();  // first: its last turns may still queue changes of the slot
    slot_thread_.join();
}

void CoreControl::start(callers::SharedCaller caller, std::string path, std::string arg, std::stop_token stop,
                        ReplyDone done) {
    std::shared_ptr<StartJob> job;
    try {
        job = std::make_shared<StartJob>();
    } catch (const std::exception& error) {
        return reply_failure(done, error);
    }
    job->caller = std::move(caller);
    job->path = std::move(path);
    job->arg = std::move(arg);
    job->stop = std::move(stop);
    job->done = std::move(done);
    try {
        queue_turn(job);
    } catch (const std::exception& error) {
        reply_failure(job->done, error);
    }
}

void CoreControl::queue_turn(const std::shared_ptr<StartJob>& job) {
    // A caller that could not be identified shares its turns with every other
    // such caller: they all count as one account.
    const std::string_view account = job->caller->account;
    {
        std::lock_guard lock(turns_mutex_);
        turns_.push(account, job);
    }
    // One pool task per queued turn: each takes whichever turn is next.
    try {
        boost::asio::post(hash_pool_, [this] { take_turn(); });
    } catch (...) {
        std::lock_guard lock(turns_mutex_);
        turns_.erase(account, job);
        throw;
    }
}

void CoreControl::take_turn() noexcept {
    std::optional<std::shared_ptr<StartJob>> job;
    {
        std::lock_guard lock(turns_mutex_);
        job = turns_.pop();
    }
    if (job) hash_turn(*job);
}

void CoreControl::hash_turn(const std::shared_ptr<StartJob>& job) noexcept {
    thread_local const bool lowered = (platform::lower_current_thread_priority(), true);
    (void)lowered;
    try {
        if (!job->file && !open_for(*job)) return;

        // A closing control ends the hashing as a departed client does.
        const auto progress = closing_.stop_requested()
                                  ? FileHasher::Progress::failed
                                  : job->hasher.hash_blocks(*job->file, kBlocksPerTurn, job->stop);
        if (progress == FileHasher::Progress::more) {
            // The next turn comes after one of every other caller's files, and
            // after this caller's other files.
            queue_turn(job);
            return;
        }
        if (progress == FileHasher::Progress::done) job->computed = job->hasher.digest();
        if (job->computed.size() != 64 || job->computed != allowed_.digest) {
            return refuse(*job, refusal_text(job->caller_may_read ? job->computed : std::string(), allowed_.digest));
        }
        if (job->arg.find('\0') != std::string::npos) {
            return refuse(*job, push_failed_start(std::string(kNulInArgumentText)));
        }
        boost::asio::post(slot_, [this, job] { change_slot(job); });
    } catch (const std::exception& error) {
        reply_failure(job->done, error);
    }
}

// First as the caller: what the caller can open, it may know all about. What it
// cannot is opened with the service's rights, but only if it is a regular file
// (of the allowed size, where the build knows it), and every refusal of it
// reads as that of a missing file, so that neither its digest nor its
// existence (in a folder the caller may not search) is told. False when the
// start has been answered.
bool CoreControl::open_for(StartJob& job) {
    auto as_caller = platform::ExecutableFile::open_as(job.caller->credentials.get(), job.path);
    if (as_caller) {
        job.file.emplace(std::move(*as_caller));
        job.caller_may_read = true;
        return true;
    }
    if (as_caller.error().kind != platform::OpenFailure::Kind::unreadable) {
        OpenRefusal refusal = open_refusal(as_caller.error(), allowed_.digest);
        refuse(job, refusal.failed_start ? push_failed_start(std::move(refusal.text)) : std::move(refusal.text));
        return false;
    }
    auto as_service = platform::ExecutableFile::open(job.path, allowed_.size);
    if (!as_service) {
        refuse(job, refusal_text({}, allowed_.digest));
        return false;
    }
    job.file.emplace(std::move(*as_service));
    return true;
}

void CoreControl::refuse(const StartJob& job, std::string text) noexcept {
    try {
        callers::AuditEvent event = callers::audit_event(callers::AuditKind::start_refused, job.caller.get());
        event.path = job.path;
        event.reason = text;
        audit_.record(event);
    } catch (...) {
    }
    reply(job.done, std::move(text));
}

void CoreControl::change_slot(const std::shared_ptr<StartJob>& job) noexcept {
    try {
        std::string text = start_on_slot(*job);
        if (!text.empty()) return refuse(*job, std::move(text));
        reply(job->done, std::move(text));
    } catch (const std::exception& error) {
        refuse(*job, error.what());
    }
}

std::string CoreControl::start_on_slot(StartJob& job) {
    // A start that reaches the slot once the control is closing is dropped as a
    // cancelled one is: the runtime it would capture on may be stopping.
    if (closing_.stop_requested()) return refusal_text({}, allowed_.digest);

    // What the new core needs is had before the running one ends: a start that
    // lacks descriptors or memory fails and leaves the running core running.
    // The old core still ends before the new one exists: at most one runs.
    auto launch = platform::prepare_core(*job.file, job.path, job.arg);
    if (!launch) return push_failed_start(platform::describe(launch.error().os_error));
    const int ended = stop_on_slot();
    auto spawned = platform::spawn_core(std::move(*launch), *job.file);
    if (!spawned) {
        const platform::SpawnError& error = spawned.error();
        if (error.kind == platform::SpawnError::Kind::image_mismatch)
            return refusal_text(job.caller_may_read ? job.computed : std::string(), allowed_.digest);
        return push_failed_start(platform::describe(error.os_error));
    }
    core_.emplace(std::move(spawned->process));

    std::string failure;
    try {
        auto captured = keep_and_capture(std::move(spawned->standard_error));
        if (captured) {
            callers::AuditEvent event = callers::audit_event(callers::AuditKind::start_accepted, job.caller.get());
            event.path = job.path;
            event.digest = job.computed;
            event.core_pid = core_->process_id();
            if (ended != 0) event.replaced_pid = ended;
            audit_.record(event);
            return {};
        }
        failure = platform::describe(captured.error());
    } catch (...) {
        stop_on_slot();  // no core runs uncaptured
        throw;
    }
    // A core whose standard error nobody reads would block or fail on its first
    // lines; it is ended and the start reported as failed.
    stop_on_slot();
    return push_failed_start(std::move(failure));
}

void CoreControl::stop(callers::SharedCaller caller, const ReplyDone& done) {
    try {
        boost::asio::post(slot_, [this, caller = std::move(caller), done] {
            const bool ran = core_.has_value();
            const int ended = stop_on_slot();
            try {
                callers::AuditEvent event = callers::audit_event(callers::AuditKind::stop, caller.get());
                if (ended != 0) {
                    event.core_pid = ended;
                } else {
                    // The pid of a core adopted from an earlier instance is not known.
                    event.reason = ran ? "ended the adopted core" : "no core ran";
                }
                audit_.record(event);
            } catch (...) {
            }
            reply(done, {});
        });
    } catch (const std::exception& error) {
        reply_failure(done, error);
    }
}

platform::Result<void> CoreControl::keep_and_capture(platform::NativeHandle standard_error) {
    ++generation_;
    // Before the capture begins: once it reads, the pipe may end and close at
    // any moment, and its number could name another descriptor by then.
    if (keeper_.keep) keeper_.keep(core_->handle(), standard_error);
    if (!standard_error) return {};
    auto capture = LogCapture::begin(
        runtime_, ring_, std::move(standard_error), [ends = output_ends_, generation = generation_]() noexcept {
            try {
                std::lock_guard lock(ends->mutex);
                if (ends->control == nullptr) return;
                CoreControl& control = *ends->control;
                boost::asio::post(control.slot_, [&control, generation] { control.output_ended_on_slot(generation); });
            } catch (...) {
                // Out of memory: the keeper keeps the core until it is stopped.
            }
        });
    if (!capture) return capture.error();
    capture_ = std::move(*capture);
    return {};
}

void CoreControl::output_ended_on_slot(std::uint64_t generation) noexcept {
    if (generation != generation_ || !core_) return;  // a core stopped or handed over since
    // A core closes its pipe as it ends, a moment before it has ended: it is
    // given that moment. Only a core that closed its standard error and runs on
    // holds up the slot, once, for as long.
    if (!core_->has_ended(kEndingGrace)) {
        // The core closed its standard error and runs on.
        if (keeper_.forget_output) keeper_.forget_output();
        return;
    }
    // Ended by itself and fully captured: reaped now rather than at the next
    // stop, and nothing is left for a next instance to take over.
    stop_on_slot();
}

int CoreControl::stop_on_slot() noexcept {
    int ended = 0;
    if (core_) {
        ended = core_->process_id();
        core_->terminate_and_wait();
        core_.reset();  // closes its handles
        if (keeper_.forget_core) keeper_.forget_core();
    }
    // The capture reads on until its pipe ends: the core's last lines, and those
    // of descendants that hold the pipe, still reach the ring.
    retire_capture();
    return ended;
}

void CoreControl::retire_capture() noexcept {
    auto capture = std::exchange(capture_, {}).lock();
    std::erase_if(ended_captures_, [](const std::weak_ptr<LogCapture>& ended) { return ended.expired(); });
    if (!capture) return;
    try {
        ended_captures_.push_back(capture);
    } catch (...) {
        // Out of memory: a capture that is not counted is not kept.
        capture->close();
        return;
    }
    while (ended_captures_.size() > limits_.kept_ended_captures) {
        if (auto oldest = ended_captures_.front().lock()) oldest->close();
        ended_captures_.pop_front();
    }
}

std::shared_ptr<const std::string> CoreControl::logs() const { return ring_->snapshot(); }

std::string CoreControl::push_failed_start(std::string text) {
    ring_->push(text);
    return text;
}

std::optional<CoreHandOver> CoreControl::hand_over() {
    if (slot_.running_in_this_thread()) return hand_over_on_slot();
    auto handed = std::make_shared<std::promise<std::optional<CoreHandOver>>>();
    auto result = handed->get_future();
    boost::asio::post(slot_, [this, handed] { handed->set_value(hand_over_on_slot()); });
    return result.get();
}

std::optional<CoreHandOver> CoreControl::hand_over_on_slot() noexcept {
    // Without a pidfd the next instance could not end the core safely.
    if (!core_ || !core_->handle()) return std::nullopt;
    CoreHandOver handed;
    if (auto capture = capture_.lock()) handed.standard_error = capture->release();
    handed.process = core_->release();
    core_.reset();
    capture_.reset();
    return handed;
}

void CoreControl::adopt(CoreHandOver core) {
    auto handed = std::make_shared<CoreHandOver>(std::move(core));
    boost::asio::post(slot_, [this, handed] { adopt_on_slot(std::move(*handed)); });
}

void CoreControl::adopt_on_slot(CoreHandOver handed) noexcept {
    stop_on_slot();  // at most one core runs
    if (!handed.process) return;
    core_.emplace(platform::CoreProcess::adopt(std::move(handed.process)));
    try {
        // The core stays adopted without a capture, and a stop still ends it.
        if (auto captured = keep_and_capture(std::move(handed.standard_error)); !captured) {
            ring_->push(platform::describe(captured.error()));
        }
    } catch (...) {
        // Out of memory: the same, without the entry.
    }
}

}  // namespace quorvex::core_control
