// The core control against real files and the demo core (QUORVEX_DEMO_CORE names
// the built program): the gate, the slot, the capture and, on Linux, the
// hand-over of a running core to another instance. Each test builds its own
// runtime (an io_context run by two threads) and its own CoreControl.

#include "core_control/core_control.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "callers/audit_trail.hpp"
#include "core_control/file_hasher.hpp"
#include "core_control/start_refusals.hpp"
#include "platform/executable_file.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "support/posix_open_watch.hpp"
#include "support/temp_directory.hpp"
#endif

namespace quorvex::core_control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Only against a hang: no figure of this suite depends on time.
constexpr auto kPatience = 60s;

std::string encoded(std::string_view raw) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')) {
            text.push_back(c);
        } else {
            text += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
        }
    }
    return text;
}

std::string digest_of(const std::string& path) {
    auto file = platform::ExecutableFile::open(path);
    if (!file) return {};
    FileHasher hasher;
    if (hasher.hash_blocks(*file, std::numeric_limits<std::size_t>::max(), {}) != FileHasher::Progress::done) return {};
    return hasher.digest();
}

std::vector<std::string> entries_of(const std::string& body) {
    std::vector<std::string> entries;
    for (std::size_t begin = 0; begin < body.size();) {
        const std::size_t end = body.find('\n', begin);  // each entry ends with the first LF after it
        entries.push_back(body.substr(begin, end - begin));
        begin = end + 2;  // the entry's LF and the joining LF
    }
    return entries;
}

bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The service's runtime in small: an io_context run by two threads until the
// test ends.
class Runtime {
public:
    Runtime() : work_(boost::asio::make_work_guard(context_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() { stop(); }
    void stop() {
        work_.reset();
        context_.stop();
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }
    boost::asio::io_context& context() { return context_; }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// A reply that the test waits for.
class Reply {
public:
    Reply() : future_(promise_->get_future()) {}
    CoreControl::ReplyDone done() {
        return [promise = promise_](std::string text) { promise->set_value(std::move(text)); };
    }
    bool arrived() { return future_.wait_for(0s) == std::future_status::ready; }
    std::string get(std::chrono::seconds patience = kPatience) {
        if (future_.wait_for(patience) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return "<no reply>";
        }
        return future_.get();
    }

private:
    std::shared_ptr<std::promise<std::string>> promise_ = std::make_shared<std::promise<std::string>>();
    std::future<std::string> future_;
};

callers::SharedCaller test_caller() { return std::make_shared<const callers::Caller>(callers::trusted_caller("test")); }

std::string start(CoreControl& control, const std::string& path, const std::string& arg, std::stop_token stop = {}) {
    Reply reply;
    control.start(test_caller(), path, arg, std::move(stop), reply.done());
    return reply.get();
}

std::string stop(CoreControl& control) {
    Reply reply;
    control.stop(test_caller(), reply.done());
    return reply.get();
}

std::vector<std::string> entries(const CoreControl& control) { return entries_of(*control.logs()); }

bool has_entry(const CoreControl& control, const std::string& entry) {
    const auto all = entries(control);
    return std::find(all.begin(), all.end(), entry) != all.end();
}

// The audit entries a CoreControl wrote, as the journal would keep their fields.
class RecordedAudit {
public:
    struct Entry {
        platform::AuditEvent event;
        std::map<std::string, std::string, std::less<>> fields = {};  // the non-empty ones
    };

    callers::AuditTrail::Sink sink() {
        return [this](const platform::AuditEntry& entry) {
            Entry copy{.event = entry.event};
            for (const platform::AuditField& field : entry.fields) {
                if (!field.value.empty()) copy.fields.emplace(field.name, field.value);
            }
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(copy));
        };
    }

    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

class CoreControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* demo = std::getenv("QUORVEX_DEMO_CORE");
        if (demo == nullptr || *demo == '\0') GTEST_SKIP() << "QUORVEX_DEMO_CORE is not set";
        demo_core_ = demo;
        allowed_ = digest_of(demo_core_);
        ASSERT_EQ(allowed_.size(), 64U);
        control_.emplace(runtime_.context(), AllowedProgram{.digest = allowed_}, audit_);
    }

    void TearDown() override {
        if (control_) {
            EXPECT_EQ(stop(*control_), "");
        }
    }

    void expect_entry(const std::string& entry) {
        EXPECT_TRUE(wait_until([&] { return has_entry(*control_, entry); })) << "never reached the ring: " << entry;
    }

    Runtime runtime_;
    RecordedAudit recorded_audit_;
    callers::AuditTrail audit_{runtime_.context(), {}, recorded_audit_.sink()};
    std::string demo_core_;
    std::string allowed_;
    std::optional<CoreControl> control_;
};

TEST_F(CoreControlTest, AnAllowedFileStartsAndItsLinesReachTheRing) {
    EXPECT_EQ(control_->allowed_digest(), allowed_);
    EXPECT_EQ(start(*control_, demo_core_, "err:" + encoded("hello\r\nworld\n") + ";sleep:forever"), "");
    expect_entry("hello");
    expect_entry("world");
    EXPECT_EQ(stop(*control_), "");
    // A failed start's text goes into the ring after the lines before it.
    const std::string failed = start(*control_, demo_core_, std::string("a\0b", 3));
    EXPECT_EQ(failed, kNulInArgumentText);
    EXPECT_EQ(entries(*control_).back(), failed);
}

// Each start and stop leaves one entry naming the caller and what it did: the
// core started and the one it replaced, the core a stop ended, why a start was
// refused.
TEST_F(CoreControlTest, EachStartAndStopLeavesOneAuditEntryWithItsFields) {
    const std::string missing = demo_core_ + ".missing";
    EXPECT_EQ(start(*control_, demo_core_, "sleep:forever"), "");
    EXPECT_EQ(start(*control_, demo_core_, "sleep:forever"), "");
    EXPECT_EQ(stop(*control_), "");
    EXPECT_EQ(stop(*control_), "");
    EXPECT_NE(start(*control_, missing, ""), "");

    const auto recorded = recorded_audit_.entries();
    ASSERT_EQ(recorded.size(), 5U);
    using Fields = std::map<std::string, std::string, std::less<>>;
    const auto field = [](const Fields& fields, std::string_view name) {
        const auto found = fields.find(name);
        return found == fields.end() ? std::string() : found->second;
    };
    const struct {
        const char* name;
        platform::AuditEvent event;
        std::string path;
        bool core_pid;
        bool replaced_pid;
        bool reason;
    } rows[] = {
        {"first start", platform::AuditEvent::start_accepted, demo_core_, true, false, false},
        {"second start", platform::AuditEvent::start_accepted, demo_core_, true, true, false},
        {"stop", platform::AuditEvent::stop, "", true, false, false},
        {"stop with no core", platform::AuditEvent::stop, "", false, false, true},
        {"refused start", platform::AuditEvent::start_refused, missing, false, false, true},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        const Fields& fields = recorded[i].fields;
        SCOPED_TRACE(row.name);
        EXPECT_EQ(recorded[i].event, row.event);
        EXPECT_EQ(field(fields, "QUORVEX_CALLER"), "test");
        EXPECT_EQ(field(fields, "QUORVEX_ACCOUNT"), "test");
        EXPECT_EQ(field(fields, "QUORVEX_PATH"), row.path);
        EXPECT_EQ(field(fields, "QUORVEX_DIGEST"), row.event == platform::AuditEvent::start_accepted ? allowed_ : "");
        EXPECT_EQ(fields.contains("QUORVEX_CORE_PID"), row.core_pid);
        EXPECT_EQ(fields.contains("QUORVEX_REPLACED_PID"), row.replaced_pid);
        EXPECT_EQ(fields.contains("QUORVEX_REASON"), row.reason);
    }
    // The second start replaced the first core; the stop ended the second.
    EXPECT_EQ(field(recorded[1].fields, "QUORVEX_REPLACED_PID"), field(recorded[0].fields, "QUORVEX_CORE_PID"));
    EXPECT_EQ(field(recorded[2].fields, "QUORVEX_CORE_PID"), field(recorded[1].fields, "QUORVEX_CORE_PID"));
}

#ifndef _WIN32

// ---------------------------------------------------------------- POSIX

// Whether a process exists and has not ended (a zombie has ended).
bool is_running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// The nice value of a process (field 19 of /proc/<pid>/stat).
int nice_of(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    return std::stoi(field);
}

std::size_t count_entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// The pipes this process holds beside its standard streams: the captures' read
// ends, and whatever it inherited (the runtime's wake-up descriptor is an eventfd).
std::size_t pipe_count() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string name = entry.path().filename().string();
        if (name == "0" || name == "1" || name == "2") continue;
        if (fs::read_symlink(entry.path(), error).string().starts_with("pipe:")) ++count;
    }
    return count;
}

// The children of this process, dead or alive: every core is one.
std::size_t child_count() {
    std::size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        int pid = 0;
        while (children >> pid) ++count;
    }
    return count;
}

// The pids that demo cores' "pid" commands wrote into the ring, oldest first.
std::vector<int> pids_in(const CoreControl& control) {
    std::vector<int> pids;
    for (const auto& entry : entries(control)) {
        if (entry.starts_with("pid ")) pids.push_back(std::stoi(entry.substr(4)));
    }
    return pids;
}

using quorvex::testing::TempDirectory;

std::string write_file(const fs::path& path, std::string_view content, ::mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);  // exactly this mode, whatever the umask
    return path.string();
}

class PosixCoreControlTest : public CoreControlTest {
protected:
    void SetUp() override {
        CoreControlTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_FALSE(directory_.path().empty());
    }

    // Starts the demo core, which writes its pid and sleeps; returns the pid.
    int start_sleeping_core() {
        const auto before = pids_in(*control_);
        EXPECT_EQ(start(*control_, demo_core_, "pid;sleep:forever"), "");
        int pid = 0;
        EXPECT_TRUE(wait_until([&] {
            const auto now = pids_in(*control_);
            if (now.size() == before.size()) return false;
            pid = now.back();
            return true;
        }));
        return pid;
    }

    TempDirectory directory_{"quorvex-control"};
};

TEST_F(PosixCoreControlTest, EveryRefusalLeavesTheRunningCoreAlone) {
    const std::string other_program = write_file(directory_.path() / "other", "#!/bin/sh\nexit 0\n", 0755);
    const std::string not_executable = write_file(directory_.path() / "data", "#!/bin/sh\n", 0644);
    const std::string world_writable = write_file(directory_.path() / "writable", "#!/bin/sh\n", 0757);
    struct Case {
        const char* name;
        std::string path;
        std::string arg;
        std::string reply;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"another digest", other_program, "", refusal_text(digest_of(other_program), allowed_), false},
        {"missing file", (directory_.path() / "missing").string(), "", refusal_text("", allowed_), false},
        {"a directory", directory_.path().string(), "", refusal_text("", allowed_), false},
        {"changeable by others", world_writable, "", std::string(kChangeableByOthersText), false},
        {"nobody may execute it", not_executable, "", "Permission denied (os error 13)", true},
        {"NUL in the argument", demo_core_, std::string("a\0b", 3), std::string(kNulInArgumentText), true},
    };
    const int pid = start_sleeping_core();
    ASSERT_TRUE(is_running(pid));
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::size_t before = entries(*control_).size();
        EXPECT_EQ(start(*control_, row.path, row.arg), row.reply);
        EXPECT_TRUE(is_running(pid));
        const auto after = entries(*control_);
        EXPECT_EQ(after.size(), before + (row.logged ? 1 : 0));
        if (row.logged) {
            EXPECT_EQ(after.back(), row.reply);
        }
    }
    EXPECT_EQ(child_count(), 1U);
}

// A caller that could not open the file itself (here: one without credentials)
// has it opened with the service's rights; where the allowed program's size is
// known, a file of another size is refused as a missing one is, before it is
// even opened for reading, let alone hashed.
TEST_F(PosixCoreControlTest, AFileTheCallerCannotOpenOfAnotherSizeIsRefusedUnopened) {
    const auto allowed_size = static_cast<std::uint64_t>(fs::file_size(demo_core_));
    std::string same_size_content(allowed_size, 'q');
    same_size_content.replace(0, 10, "#!/bin/sh\n");
    const std::string same_size = write_file(directory_.path() / "same-size", same_size_content, 0755);
    const std::string other_size = write_file(directory_.path() / "other-size", "#!/bin/sh\nexit 0\n", 0755);
    CoreControl control(runtime_.context(), {.digest = allowed_, .size = allowed_size}, audit_);
    auto caller = std::make_shared<callers::Caller>(callers::trusted_caller("cannot open"));
    caller->credentials = nullptr;
    const auto start_as_caller = [&](const std::string& path) {
        Reply reply;
        control.start(caller, path, "sleep:forever", {}, reply.done());
        return reply.get();
    };
    struct Case {
        const char* name;
        std::string path;
        std::string reply;
        bool opened;
    };
    const Case cases[] = {
        {"another size", other_size, refusal_text("", allowed_), false},
        {"the allowed size, other bytes", same_size, refusal_text("", allowed_), true},
        {"the allowed program", demo_core_, "", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        quorvex::testing::OpenWatch watch(row.path);
        ASSERT_TRUE(watch.watching());
        EXPECT_EQ(start_as_caller(row.path), row.reply);
        EXPECT_EQ(watch.opens() > 0, row.opened);
    }
    EXPECT_EQ(stop(control), "");
}

TEST_F(PosixCoreControlTest, CancelledHashingChangesNothing) {
    const int pid = start_sleeping_core();
    std::stop_source departed;
    departed.request_stop();  // the client has gone before the first block
    const std::size_t before = entries(*control_).size();
    EXPECT_EQ(start(*control_, demo_core_, "pid;sleep:forever", departed.get_token()), refusal_text("", allowed_));
    EXPECT_TRUE(is_running(pid));
    EXPECT_EQ(child_count(), 1U);
    EXPECT_EQ(entries(*control_).size(), before);
}

TEST_F(PosixCoreControlTest, AFailedCreationIsRepliedAndLoggedAfterTheOldCoreEnded) {
    // Only the digest is checked before the old core ends: a file with the
    // allowed digest that no loader accepts gets that far.
    const std::string impostor = write_file(directory_.path() / "not-a-program", "not a program\n", 0755);
    CoreControl control(runtime_.context(), {.digest = digest_of(impostor)}, audit_);
    EXPECT_EQ(start(control, demo_core_, "sleep:forever"), refusal_text(allowed_, digest_of(impostor)));
    EXPECT_EQ(start(control, impostor, ""), "Exec format error (os error 8)");
    EXPECT_EQ(entries(control).back(), "Exec format error (os error 8)");
    EXPECT_EQ(stop(control), "");
}

// Lowers this process's descriptor limit to just above the descriptors it holds
// and fills every slot below it but `free_slots`; undone when it goes.
class DescriptorShortage {
public:
    explicit DescriptorShortage(int free_slots) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1 + 16;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd = 0; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
        for (int i = 0; i < free_slots && !fillers_.empty(); ++i) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;
    ~DescriptorShortage() {
        for (const int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> fillers_;
};

TEST_F(PosixCoreControlTest, AStartWithoutDescriptorsForTheNewCoreLeavesTheRunningCoreRunning) {
    const int pid = start_sleeping_core();
    std::string reply;
    {
        // Two slots: the file is opened (a look at it, then the open for reading
        // through the look's descriptor, which is closed again) and hashed, and
        // the new core's pipes, which need two, find one.
        DescriptorShortage shortage(2);
        reply = start(*control_, demo_core_, "pid;sleep:forever");
    }
    EXPECT_EQ(reply, "Too many open files (os error 24)");
    EXPECT_EQ(entries(*control_).back(), reply) << "logged as a failed start";
    EXPECT_TRUE(is_running(pid));
    EXPECT_EQ(child_count(), 1U);

    // With room again, the next start ends it and starts its successor.
    const int next = start_sleeping_core();
    EXPECT_NE(next, pid);
    EXPECT_FALSE(is_running(pid));
    EXPECT_EQ(child_count(), 1U);
}

// Hashing runs at the lowest priority; the core, started after it, must not
// inherit that priority.
TEST_F(PosixCoreControlTest, TheCoreRunsAtTheServicesPriority) {
    const int own = nice_of(::getpid());
    const int pid = start_sleeping_core();
    ASSERT_TRUE(is_running(pid));
    EXPECT_EQ(nice_of(pid), own);
}

TEST_F(PosixCoreControlTest, StopEndsTheCoreAndAnswersOnceItHasEnded) {
    const int pid = start_sleeping_core();
    ASSERT_TRUE(is_running(pid));
    EXPECT_EQ(stop(*control_), "");
    EXPECT_FALSE(is_running(pid));
    EXPECT_EQ(child_count(), 0U) << "ended and reaped";
    EXPECT_EQ(stop(*control_), "") << "a stop with no core";
}

TEST_F(PosixCoreControlTest, OverlappingStartsRunOneAfterTheOtherAndOneCoreAtMost) {
    constexpr int kStarts = 8;
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> most{0};
    std::thread sampler([&] {
        while (sampling) most = std::max<std::size_t>(most, child_count());
    });
    std::vector<Reply> replies(kStarts);
    for (auto& reply : replies) control_->start(test_caller(), demo_core_, "pid;sleep:forever", {}, reply.done());
    for (auto& reply : replies) EXPECT_EQ(reply.get(), "");
    sampling = false;
    sampler.join();

    EXPECT_LE(most.load(), 1U);
    EXPECT_EQ(child_count(), 1U);
    // A core ended by the next start may not have written its pid yet; the last
    // one does, and is the only one of them that runs.
    const auto running = [&] {
        std::size_t count = 0;
        for (const int pid : pids_in(*control_)) count += is_running(pid) ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(wait_until([&] { return running() > 0; }));
    EXPECT_EQ(running(), 1U);
}

TEST_F(PosixCoreControlTest, AStopDuringAStartIsAnsweredInTheOrderItRan) {
    // The stop runs on the slot strand before or after the start's change of
    // the slot, never inside it: answered after the start, it has ended that
    // start's core; answered before, the start's core runs.
    for (const auto pause : {0us, 50us, 200us, 1000us, 3000us}) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::to_string(pause.count()) + " us, round " + std::to_string(round));
            std::atomic<int> order{0};
            std::atomic<int> start_rank{0};
            std::atomic<int> stop_rank{0};
            auto started = std::make_shared<std::promise<std::string>>();
            auto stopped = std::make_shared<std::promise<void>>();
            control_->start(test_caller(), demo_core_, "sleep:forever", {}, [&, started](std::string text) {
                start_rank = ++order;
                started->set_value(std::move(text));
            });
            std::this_thread::sleep_for(pause);
            control_->stop(test_caller(), [&, stopped](const std::string&) {
                stop_rank = ++order;
                stopped->set_value();
            });
            ASSERT_EQ(started->get_future().wait_for(kPatience), std::future_status::ready);
            ASSERT_EQ(stopped->get_future().wait_for(kPatience), std::future_status::ready);
            EXPECT_EQ(child_count(), stop_rank > start_rank ? 0U : 1U);
            EXPECT_EQ(stop(*control_), "");
        }
    }
}

TEST_F(PosixCoreControlTest, AStopIsNotHeldUpByHashing) {
    // A large file whose digest is the allowed one: the stop runs between two
    // turns of its hashing and is answered while the hashing goes on.
    const std::string script = "#!/bin/sh\nexec sleep 1000\n";
    const fs::path large = directory_.path() / "large";
    write_file(large, script, 0755);
    fs::resize_file(large, std::uintmax_t{512} << 20);
    CoreControl control(runtime_.context(), {.digest = digest_of(large.string())}, audit_);
    Reply started;
    control.start(test_caller(), large.string(), "", {}, started.done());
    EXPECT_EQ(stop(control), "");
    EXPECT_FALSE(started.arrived()) << "the 512 MiB were hashed before the stop's answer";
    // Hashing 512 MiB under ThreadSanitizer on a busy machine has taken over a minute.
    EXPECT_EQ(started.get(std::chrono::minutes(10)), "");
    EXPECT_EQ(stop(control), "");
}

TEST_F(PosixCoreControlTest, ACallersManyStartsHoldAnotherCallersStartUpByOneTurnEach) {
    // Files of the same size (16 MiB, 64 turns): eight starts of one caller come
    // first, then one start of another caller. Taken in the order they came, the
    // eight would each be hashed before the ninth; taken by caller, the ninth has
    // every other turn and is answered while the eight still hash.
    constexpr std::uintmax_t kSize = std::uintmax_t{16} << 20;
    const fs::path allowed = directory_.path() / "padded-core";
    fs::copy_file(demo_core_, allowed);  // an executable with zeros after it still runs
    fs::resize_file(allowed, kSize);
    const fs::path other = directory_.path() / "other";
    write_file(other, "other\n", 0755);
    fs::resize_file(other, kSize);
    CoreControl control(runtime_.context(), {.digest = digest_of(allowed.string())}, audit_);
    const auto caller = [](const char* account) {
        return std::make_shared<const callers::Caller>(callers::trusted_caller(account));
    };

    std::vector<Reply> flood(8);
    for (auto& reply : flood) control.start(caller("flooding"), other.string(), "", {}, reply.done());
    Reply started;
    control.start(caller("another"), allowed.string(), "sleep:forever", {}, started.done());
    EXPECT_EQ(started.get(), "");
    for (std::size_t i = 0; i < flood.size(); ++i) {
        EXPECT_FALSE(flood[i].arrived()) << "start " << i << " of the flooding caller was answered first";
    }
    for (auto& reply : flood)
        EXPECT_EQ(reply.get(), refusal_text(digest_of(other.string()), digest_of(allowed.string())));
    EXPECT_EQ(stop(control), "");
}

TEST_F(PosixCoreControlTest, AGrandchildHoldingThePipeCostsADescriptorNeverAThread) {
    constexpr std::size_t kRounds = 20;
    const std::size_t inherited = pipe_count();
    // One round first, so that whatever the runtime creates on first use is
    // there; its capture ends soon after its core.
    start_sleeping_core();
    ASSERT_EQ(stop(*control_), "");
    ASSERT_TRUE(wait_until([&] { return pipe_count() == inherited; }));
    const std::size_t threads = count_entries("/proc/self/task");

    const std::string grandchild = "grandchild:" + encoded("pid;sleep:forever") + ";sleep:forever";
    std::vector<int> grandchildren;
    for (std::size_t round = 0; round < kRounds; ++round) {
        const std::size_t known = pids_in(*control_).size();
        ASSERT_EQ(start(*control_, demo_core_, grandchild), "");
        ASSERT_TRUE(wait_until([&] { return pids_in(*control_).size() == known + 1; }));
        grandchildren.push_back(pids_in(*control_).back());
        ASSERT_EQ(stop(*control_), "");
    }
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
    EXPECT_EQ(pipe_count(), inherited + kRounds) << "one read end per grandchild";

    // Each capture ends when its pipe ends.
    for (const int pid : grandchildren) ::kill(pid, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return pipe_count() == inherited; }));
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

// The pids of the processes whose arguments hold `marker`, found through /proc:
// a core's descendant outlives the core and is no child of this process.
std::vector<int> pids_with_argument(const std::string& marker) {
    std::vector<int> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while it is read fails the read (ESRCH), which
        // the stream throws: it has no arguments any more.
        std::string arguments;
        try {
            std::ifstream file(entry.path() / "cmdline", std::ios::binary);
            arguments.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        if (arguments.find(marker) != std::string::npos) pids.push_back(std::stoi(name));
    }
    return pids;
}

TEST_F(PosixCoreControlTest, EndedCoresKeepAtMostTheBoundOfPipesAndTheOldestDescendantsGetEpipe) {
    constexpr std::size_t kKept = CoreControlLimits{}.kept_ended_captures;
    constexpr std::size_t kStarts = kKept + 6;
    const std::size_t inherited = pipe_count();
    // One round first, so that whatever the runtime creates on first use is
    // there; its capture ends soon after its core.
    start_sleeping_core();
    ASSERT_EQ(stop(*control_), "");
    ASSERT_TRUE(wait_until([&] { return pipe_count() == inherited; }));
    // Each core leaves a descendant that writes a line every 200 ms on the
    // core's standard error, and names its round in its script: decoded, which
    // only the descendant's arguments hold (the core's hold it encoded). The
    // descendant takes SIGPIPE's default action back (a core starts with it
    // ignored), so that the EPIPE of a closed pipe shows as its end.
    const std::string marker = "round" + std::to_string(::getpid()) + "x";
    const auto descendant_of = [&](std::size_t round) {
        return pids_with_argument(";" + marker + std::to_string(round) + "x");
    };
    std::vector<int> descendants;
    for (std::size_t round = 0; round < kStarts; ++round) {
        const std::string script = "sigpipe:default;count:-1:200;" + marker + std::to_string(round) + "x";
        ASSERT_EQ(start(*control_, demo_core_, "grandchild:" + encoded(script) + ";sleep:forever"), "");
        std::vector<int> found;
        ASSERT_TRUE(wait_until([&] { return !(found = descendant_of(round)).empty(); }));
        descendants.push_back(found.front());
    }
    // Every start but the last ended a core whose descendant holds its pipe.
    EXPECT_EQ(pipe_count(), inherited + kKept + 1) << "the bound, and the running core's";
    const std::size_t closed = kStarts - 1 - kKept;
    for (std::size_t round = 0; round < kStarts; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round < closed) {
            EXPECT_TRUE(wait_until([&] { return !is_running(descendants[round]); })) << "ended by SIGPIPE";
        } else {
            EXPECT_TRUE(is_running(descendants[round]));
        }
    }
    for (const int pid : descendants) ::kill(pid, SIGKILL);
    EXPECT_EQ(stop(*control_), "");
    EXPECT_TRUE(wait_until([&] { return pipe_count() == inherited; }));
}

// ---------------------------------------------------------------- hand-over

// A process of this test's own: the demo core, sleeping, with its standard error
// on a pipe of which the test keeps a write end, and known by a pidfd.
struct OwnProcess {
    int pid = -1;
    platform::NativeHandle pidfd;
    platform::NativeHandle read_end;
    platform::NativeHandle write_end;
};

OwnProcess spawn_own(const std::string& program) {
    OwnProcess own;
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return own;
    own.read_end.reset(ends[0]);
    own.write_end.reset(ends[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    std::string arg = "sleep:forever";
    char* argv[] = {const_cast<char*>(program.c_str()), arg.data(), nullptr};
    if (::posix_spawn(&own.pid, program.c_str(), &actions, nullptr, argv, environ) != 0) own.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (own.pid > 0) own.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, own.pid, 0U)));
    return own;
}

void write_line(const platform::NativeHandle& pipe, std::string_view line) {
    ASSERT_EQ(::write(pipe.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// How a process of this test ended; the test is its parent and reaps it here.
int killed_by(int pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return 0;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST_F(PosixCoreControlTest, AnAdoptedCoreIsCapturedAndEndedThroughItsPidfd) {
    OwnProcess own = spawn_own(demo_core_);
    ASSERT_GT(own.pid, 0);
    ASSERT_TRUE(own.pidfd) << "pidfd_open: " << std::strerror(errno);
    control_->adopt(CoreHandOver{std::move(own.pidfd), std::move(own.read_end)});

    write_line(own.write_end, "from the adopted core\n");
    expect_entry("from the adopted core");
    ASSERT_TRUE(is_running(own.pid));

    // The stop answers once the pidfd says the process has ended; it does not
    // reap it (it is no child of the control's), so its status is still here.
    EXPECT_EQ(stop(*control_), "");
    EXPECT_EQ(killed_by(own.pid), SIGKILL);

    // The capture ends with the pipe; the ring keeps what it captured.
    own.write_end.reset();
    EXPECT_TRUE(has_entry(*control_, "from the adopted core"));
}

TEST_F(PosixCoreControlTest, AHandedOverCoreRunsOnAndTheAdopterCapturesAndEndsIt) {
    EXPECT_FALSE(control_->hand_over()) << "no core, nothing to hand over";

    // A core that writes a line whenever the test writes one into a FIFO.
    const fs::path fifo = directory_.path() / "lines";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string relay =
        write_file(directory_.path() / "relay", "#!/bin/sh\necho \"pid $$\" >&2\nexec cat \"$1\" >&2\n", 0755);
    CoreControl old_instance(runtime_.context(), {.digest = digest_of(relay)}, audit_);
    ASSERT_EQ(start(old_instance, relay, fifo.string()), "");
    ASSERT_TRUE(wait_until([&] { return pids_in(old_instance).size() == 1; }));
    const int pid = pids_in(old_instance).front();
    platform::NativeHandle lines{::open(fifo.c_str(), O_WRONLY | O_CLOEXEC)};  // meets cat's open
    ASSERT_TRUE(lines);
    write_line(lines, "before the hand-over\n");
    ASSERT_TRUE(wait_until([&] { return has_entry(old_instance, "before the hand-over"); }));

    std::optional<CoreHandOver> handed = old_instance.hand_over();
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->process);
    EXPECT_TRUE(handed->standard_error);
    EXPECT_EQ(stop(old_instance), "") << "the old instance has forgotten the core";
    EXPECT_TRUE(is_running(pid));

    CoreControl new_instance(runtime_.context(), {.digest = digest_of(relay)}, audit_);
    new_instance.adopt(std::move(*handed));
    write_line(lines, "after the hand-over\n");
    EXPECT_TRUE(wait_until([&] { return has_entry(new_instance, "after the hand-over"); }));
    EXPECT_FALSE(has_entry(old_instance, "after the hand-over"));

    EXPECT_EQ(stop(new_instance), "");
    EXPECT_EQ(killed_by(pid), SIGKILL);
}

// What a keeper was told, in order, as the service host's store would see it.
class RecordingKeeper {
public:
    CoreKeeper keeper() {
        return {
            .keep =
                [this](const platform::NativeHandle& process, const platform::NativeHandle& standard_error) {
                    struct stat pipe {};
                    const bool is_pipe = ::fstat(standard_error.get(), &pipe) == 0 && S_ISFIFO(pipe.st_mode);
                    record("keep pid " + std::to_string(pid_of(process)) + (is_pipe ? " with pipe" : " alone"));
                },
            .forget_output = [this] { record("forget output"); },
            .forget_core = [this] { record("forget core"); },
        };
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    // The pid that a pidfd names, as the kernel tells it.
    static int pid_of(const platform::NativeHandle& pidfd) {
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd.get()));
        std::string line;
        while (std::getline(info, line)) {
            if (line.starts_with("Pid:")) return std::stoi(line.substr(4));
        }
        return 0;
    }
    void record(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

TEST_F(PosixCoreControlTest, TheKeeperHoldsEachCoreFromItsSpawnUntilItHasEnded) {
    const std::string closes_stderr =
        write_file(directory_.path() / "quiet", "#!/bin/sh\necho \"pid $$\" >&2\nexec sleep 1000 2>&-\n", 0755);
    const struct {
        const char* name;
        std::string program;
        std::string arg;
        bool stop;  // ended by a stop, or left to end by itself
        std::vector<std::string> after_keeping;
    } cases[] = {
        {"stopped", demo_core_, "pid;sleep:forever", true, {"forget core"}},
        {"ended by itself", demo_core_, "pid;exit:0", false, {"forget core"}},
        {"closed its stderr and runs", closes_stderr, {}, false, {"forget output"}},
        {"closed its stderr, then stopped", closes_stderr, {}, true, {"forget output", "forget core"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        RecordingKeeper recorded;
        CoreControl control(runtime_.context(), {.digest = digest_of(row.program)}, audit_, recorded.keeper());
        ASSERT_EQ(start(control, row.program, row.arg), "");
        ASSERT_TRUE(wait_until([&] { return pids_in(control).size() == 1; }));
        const std::string pid = std::to_string(pids_in(control).front());
        std::vector<std::string> expected{"keep pid " + pid + " with pipe"};
        expected.insert(expected.end(), row.after_keeping.begin(), row.after_keeping.end());
        if (row.stop) {
            // A core that closed its stderr: its capture must have ended first.
            if (expected.size() == 3) {
                ASSERT_TRUE(wait_until([&] { return recorded.events().size() == 2; }));
            }
            EXPECT_EQ(stop(control), "");
        }
        EXPECT_TRUE(wait_until([&] { return recorded.events().size() >= expected.size(); }));
        EXPECT_EQ(recorded.events(), expected);
        // A last stop forgets a core that still ran, and nothing twice.
        EXPECT_EQ(stop(control), "");
        if (expected.back() != "forget core") expected.push_back("forget core");
        EXPECT_EQ(recorded.events(), expected);
    }
}

TEST_F(PosixCoreControlTest, AnAdoptedCoreIsKeptWithWhatItCameWith) {
    for (const bool with_pipe : {true, false}) {
        SCOPED_TRACE(with_pipe ? "with its pipe" : "found alone");
        OwnProcess own = spawn_own(demo_core_);
        ASSERT_GT(own.pid, 0);
        RecordingKeeper recorded;
        CoreControl control(runtime_.context(), {.digest = allowed_}, audit_, recorded.keeper());
        control.adopt(
            CoreHandOver{std::move(own.pidfd), with_pipe ? std::move(own.read_end) : platform::NativeHandle{}});
        const std::string kept = "keep pid " + std::to_string(own.pid) + (with_pipe ? " with pipe" : " alone");
        EXPECT_TRUE(wait_until([&] { return !recorded.events().empty(); }));
        EXPECT_EQ(stop(control), "");
        EXPECT_EQ(recorded.events(), (std::vector<std::string>{kept, "forget core"}));
        EXPECT_EQ(killed_by(own.pid), SIGKILL);
    }
}

#endif  // _WIN32

}  // namespace
}  // namespace quorvex::core_control
