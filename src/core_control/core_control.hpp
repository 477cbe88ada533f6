#pragma once

// The core control: the one owner of the allowed digest, the core slot and the
// log ring, built by the service host. Slow work never runs on a thread that
// serves connections: hashing runs in turns on a small low-priority pool of its
// own, and every change of the slot (stop, start, hand-over, adoption) runs on
// one strand, on a thread of its own, one change after the other. That order,
// not a lock held across system calls, is what keeps overlapping starts from
// running two cores and a stop from landing in the middle of a start. Captures of the cores' standard
// error run on the service's runtime (see log_capture.hpp).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "callers/audit_trail.hpp"
#include "callers/caller.hpp"
#include "callers/turn_queue.hpp"
#include "core_control/log_ring.hpp"
#include "platform/core_process.hpp"
#include "platform/native_handle.hpp"

namespace quorvex::core_control {

class LogCapture;

// A running core that one instance of the service gives up for the next to adopt.
struct CoreHandOver {
    platform::NativeHandle process;         // Linux: a pidfd of the core
    platform::NativeHandle standard_error;  // the read end of its standard-error pipe; empty once that has ended
};

// Who holds the running core for the next instance of the service while this
// one runs, so that a crash or a kill of the service leaves no core out of
// reach: the service host hands it to the service manager. Each member is
// called on the slot strand and must not throw; an empty member does nothing.
struct CoreKeeper {
    // A core has been started or adopted: its process (Linux: a pidfd) and the
    // read end of its standard-error pipe (empty when there is none). Called
    // before its capture begins, while both handles are certainly open; the
    // keeper takes copies.
    std::function<void(const platform::NativeHandle& process, const platform::NativeHandle& standard_error)> keep;
    // Its standard error has ended, but the core may still run.
    std::function<void()> forget_output;
    // The core has ended: stopped, or ended by itself once its pipe had ended.
    std::function<void()> forget_core;
};

// The one program a start may run, as the build fixed it.
struct AllowedProgram {
    std::string digest;  // SHA-256, 64 lowercase hexadecimal characters
    // Its size in bytes, where known: a file that the caller may not read is
    // then refused at once, as a missing one is, when its size differs, rather
    // than hashed (which would take longer the larger the file, and so tell
    // its size).
    std::optional<std::uint64_t> size = std::nullopt;
};

// The bounds of the core control; the service host takes the defaults, tests
// may inject others.
struct CoreControlLimits {
    // Captures of ended cores that read on because a descendant of the core
    // holds its standard error open: each holds one descriptor. A core that
    // leaves a descendant at every start would otherwise take every descriptor
    // the service has, and with them every later start. 64 keeps the last lines
    // of a few dozen such cores at a small fraction of the 1024 descriptors a
    // service gets by default; past it the oldest is closed, and its writers get
    // EPIPE, as they would once nobody reads.
    std::size_t kept_ended_captures = 64;
};

class CoreControl {
public:
    // Takes the reply text of a start or a stop, once, on any thread.
    using ReplyDone = std::function<void(std::string)>;

    // Captures run on `runtime`, which must outlive this object (its threads
    // need not), as must `audit`. Starts the pool: max(1, logical processors /
    // 2) threads, fewer than the runtime's, so that hashing never takes every
    // processor.
    CoreControl(boost::asio::io_context& runtime, AllowedProgram allowed, callers::AuditTrail& audit,
                CoreKeeper keeper = {}, CoreControlLimits limits = {});
    CoreControl(const CoreControl&) = delete;
    CoreControl& operator=(const CoreControl&) = delete;
    // Ends hashing in progress within one block (those starts are answered like
    // cancelled ones), lets every queued change of the slot finish, and joins
    // the pool. A running core keeps running.
    ~CoreControl();

    // Opens and hashes the file at `path` on the pool; only if the digest equals
    // the allowed one (and only the administrator may change the file, and `arg`
    // holds no NUL), ends the running core on the slot strand, starts the file
    // from the very handle it was hashed through with `arg` as its one argument,
    // and captures its standard error. `done` gets the reply text: empty when the
    // core has started. Every refusal comes before the running core is touched. A
    // stop requested on `stop` (the client has gone) ends the hashing within one
    // block and changes nothing.
    // The reply tells `caller` no more than it may know: the digest of a file
    // that the caller could not open itself (unreadable, or in a folder it may
    // not search) is never told, nor why such a file was refused; the service
    // still opens it with its own rights, so that a core only root may read
    // starts when it matches. Each start leaves an entry in the audit trail.
    void start(callers::SharedCaller caller, std::string path, std::string arg, std::stop_token stop, ReplyDone done);

    // Ends the running core, if any, on the slot strand; `done` gets "" once it
    // has ended. Its capture goes on until its pipe ends. Leaves an entry in the
    // audit trail, naming `caller`.
    void stop(callers::SharedCaller caller, const ReplyDone& done);

    // The log ring's entries, oldest first, joined by "\n" (shared by readers).
    [[nodiscard]] std::shared_ptr<const std::string> logs() const;
    [[nodiscard]] std::string_view allowed_digest() const { return allowed_.digest; }

    // Gives up the running core without ending it: its process handle (Linux:
    // a pidfd) and the read end of its standard-error pipe, neither closed; the
    // capture stops reading, and the slot forgets the core. Runs on the slot
    // strand, after every change queued before it (called on the strand
    // itself, it runs at once); also safe at exit, when the runtime's threads
    // have stopped. Nothing when no core runs or the kernel has no pidfds. The
    // service host calls it only where the manager keeps what it gives up
    // (see service_host/core_custody.hpp).
    std::optional<CoreHandOver> hand_over();

    // Takes over a core that another instance handed over or left behind, after
    // the changes queued before it (a core of this instance is ended first): its
    // standard error, if it comes with its pipe, is captured into this ring, the
    // keeper keeps it, and the next stop or start ends it.
    void adopt(CoreHandOver core);

private:
    struct StartJob;

    // Queues the next turn of a job's hashing, and the pool thread that takes
    // whichever turn comes next.
    void queue_turn(const std::shared_ptr<StartJob>& job);
    void take_turn() noexcept;
    void hash_turn(const std::shared_ptr<StartJob>& job) noexcept;
    bool open_for(StartJob& job);
    void refuse(const StartJob& job, std::string text) noexcept;
    void change_slot(const std::shared_ptr<StartJob>& job) noexcept;
    std::string start_on_slot(StartJob& job);
    // Ends the running core; returns its process id (0: none ran, or an adopted
    // core, whose number the service does not know).
    int stop_on_slot() noexcept;
    // Keeps the capture of a core that has ended among those that read on, and
    // closes the oldest past the bound.
    void retire_capture() noexcept;
    std::optional<CoreHandOver> hand_over_on_slot() noexcept;
    void adopt_on_slot(CoreHandOver core) noexcept;
    // Puts the slot's new core in the keeper's hands and begins its capture.
    platform::Result<void> keep_and_capture(platform::NativeHandle standard_error);
    void output_ended_on_slot(std::uint64_t generation) noexcept;
    // Keeps a failed start's text in the log ring, as a client reading the
    // log expects to find it, and hands it back for the reply.
    std::string push_failed_start(std::string text);

    boost::asio::io_context& runtime_;
    const AllowedProgram allowed_;
    callers::AuditTrail& audit_;
    // Shared with the captures, which may outlive this object.
    const std::shared_ptr<LogRing> ring_;
    std::stop_source closing_;

    const CoreKeeper keeper_;
    const CoreControlLimits limits_;

    // The slot: touched on slot_ only (and by hand_over at exit).
    std::optional<platform::CoreProcess> core_;
    std::weak_ptr<LogCapture> capture_;  // the running core's, while it reads
    // The captures of ended cores that may still read, oldest first.
    std::deque<std::weak_ptr<LogCapture>> ended_captures_;
    // Counts the cores the slot has held: a capture's end is news only about
    // the core it was begun for.
    std::uint64_t generation_ = 0;

    // How a capture, which may outlive this object, reaches the slot strand
    // when its pipe ends: the destructor cuts the way before the strand goes.
    struct OutputEnds {
        std::mutex mutex;
        CoreControl* control = nullptr;
    };
    const std::shared_ptr<OutputEnds> output_ends_;

    // The turns of the files being hashed, taken one caller after the other,
    // so that one caller's many starts cannot hold up another's; each turn on
    // the pool takes the next of them.
    std::mutex turns_mutex_;
    callers::TurnQueue<std::shared_ptr<StartJob>> turns_;
    // Hashing runs here, at the lowest priority of normal work, so that it takes
    // only what serving clients leaves of the processors.
    boost::asio::thread_pool hash_pool_;
    // The slot's changes run on a thread of their own at normal priority: the
    // cores it creates inherit its priority, and a stop never waits for a
    // hashing turn.
    boost::asio::thread_pool slot_thread_{1};
    boost::asio::strand<boost::asio::thread_pool::executor_type> slot_;
};

}  // namespace quorvex::core_control
