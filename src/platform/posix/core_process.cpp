#include "platform/core_process.hpp"
#include "platform/left_over_core.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// glibc before 2.36 has no wrappers for the pidfd calls, and older headers do not
// name them; their numbers are the same on every architecture.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace quorvex::platform {
namespace {

struct Pipe {
    NativeHandle read_end;
    NativeHandle write_end;
};

// Both ends are close-on-exec from the start, so a core that another thread
// starts at the same moment cannot inherit either of them.
Result<Pipe> make_pipe() {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return last_os_error();
    return Pipe{NativeHandle{ends[0]}, NativeHandle{ends[1]}};
}

// A script is executed through its interpreter, which opens /dev/fd/N; the image
// descriptor must then survive the exec.
bool is_script(int image) {
    char head[2] = {};
    ssize_t count = 0;
    do {
        count = ::pread(image, head, sizeof head, 0);
    } while (count < 0 && errno == EINTR);
    return count == 2 && head[0] == '#' && head[1] == '!';
}

unsigned descriptor_limit() {
    constexpr rlim_t kCap = 1 << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kCap) {
        return static_cast<unsigned>(kCap);
    }
    return static_cast<unsigned>(limit.rlim_cur);
}

// Everything the child needs, prepared before it exists: the child shares the
// memory of a multi-threaded process, so it may only make async-signal-safe
// calls (no allocation, no lock) and must not touch the service's data.
struct ChildPlan {
    int image = -1;
    int standard_error = -1;
    int exec_status = -1;
    bool script = false;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    unsigned descriptor_limit = 0;
};

// Code that runs in the child is left uninstrumented by the sanitizers: it runs
// on a stack of its own while the service's other threads go on.
#define QUORVEX_CHILD_SIDE __attribute__((no_sanitize("address", "undefined", "thread")))

[[noreturn]] QUORVEX_CHILD_SIDE void child_failed(int exec_status, int error) {
    // A short write changes nothing: the parent treats it as success, and the
    // child ends all the same.
    [[maybe_unused]] const ssize_t written = ::write(exec_status, &error, sizeof error);
    ::_exit(127);
}

// Keeps 0, 1 and 2 free for the core's standard streams.
QUORVEX_CHILD_SIDE int move_above_standard_streams(int descriptor) {
    if (descriptor > STDERR_FILENO) return descriptor;
    return ::fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

QUORVEX_CHILD_SIDE void close_descriptors(unsigned first, unsigned last, unsigned limit) {
    if (first > last) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, last, 0U) == 0) return;
#endif
    // Kernels before 5.9: one call per descriptor number.
    for (unsigned descriptor = first; descriptor <= std::min(last, limit); ++descriptor) {
        ::close(static_cast<int>(descriptor));
    }
}

// Executing the descriptor that was hashed, not the path, is what makes the
// gate's verdict hold for the bytes that run. Returns only on failure.
QUORVEX_CHILD_SIDE void exec_image(int image, const ChildPlan& plan) {
#ifdef SYS_execveat
    ::syscall(SYS_execveat, image, "", plan.argv, plan.envp, AT_EMPTY_PATH);
    if (errno == ENOSYS) ::fexecve(image, plan.argv, plan.envp);
#else
    ::fexecve(image, plan.argv, plan.envp);
#endif
}

[[noreturn]] QUORVEX_CHILD_SIDE void run_child(const ChildPlan& plan) {
    int exec_status = move_above_standard_streams(plan.exec_status);
    if (exec_status < 0) ::_exit(127);
    const int image = move_above_standard_streams(plan.image);
    if (image < 0) child_failed(exec_status, errno);
    const int standard_error = move_above_standard_streams(plan.standard_error);
    if (standard_error < 0 || ::dup2(standard_error, STDERR_FILENO) < 0) {
        child_failed(exec_status, errno);
    }

    // The core inherits the three standard streams and nothing else: not the
    // listener, not a connection, not another core's pipe, whatever descriptor
    // another thread opened between its creation and its close-on-exec flag.
    const auto low = static_cast<unsigned>(std::min(image, exec_status));
    const auto high = static_cast<unsigned>(std::max(image, exec_status));
    close_descriptors(STDERR_FILENO + 1, low - 1, plan.descriptor_limit);
    close_descriptors(low + 1, high - 1, plan.descriptor_limit);
    close_descriptors(high + 1, ~0U, plan.descriptor_limit);

    // The service blocks its control signals and handles some; an exec keeps
    // the mask and would keep an ignored signal ignored, so every handler is
    // reset first, while every signal is still blocked, so that no handler of
    // the service runs in the child.
    //
    // SIGPIPE alone stays ignored, as a service manager starts its services:
    // the core outlives the service, and once no instance of the service reads
    // its standard error, a write there must fail with EPIPE rather than end
    // the core.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number == SIGPIPE) continue;
        struct sigaction current {};
        if (::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) {
            ::sigaction(signal_number, &default_action, nullptr);
        }
    }
    struct sigaction ignore_action {};
    ignore_action.sa_handler = SIG_IGN;
    sigemptyset(&ignore_action.sa_mask);
    ::sigaction(SIGPIPE, &ignore_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (plan.script && ::fcntl(image, F_SETFD, 0) != 0) child_failed(exec_status, errno);
    exec_image(image, plan);
    child_failed(exec_status, errno);
}

QUORVEX_CHILD_SIDE int child_entry(void* plan) { run_child(*static_cast<const ChildPlan*>(plan)); }

// The child's stack, mapped before the running core is ended: a start that
// cannot have it fails while that core still runs.
class ChildStack {
public:
    static constexpr std::size_t kSize = std::size_t{256} * 1024;

    ChildStack() = default;
    ChildStack(const ChildStack&) = delete;
    ChildStack& operator=(const ChildStack&) = delete;
    ~ChildStack() {
        if (base_ != nullptr) ::munmap(base_, kSize);
    }

    Result<void> map() {
        void* base = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) return last_os_error();
        base_ = base;
        return {};
    }
    [[nodiscard]] void* top() const { return static_cast<std::byte*>(base_) + kSize; }

private:
    void* base_ = nullptr;
};

// Starts the child on a stack of its own in this process's memory; the calling
// thread waits until the child has executed the core or ended (CLONE_VFORK).
// Unlike fork, nothing of the service's address space is copied, which costs
// milliseconds for every start on some machines.
pid_t start_child(const ChildPlan& plan, const ChildStack& stack) {
    return ::clone(&child_entry, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildPlan*>(&plan));
}

// The variables through which a service manager speaks to the service. A core
// that inherited them could report readiness, or hand over descriptors, in the
// service's name.
constexpr std::array<std::string_view, 6> kServiceManagerVariables{
    "NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES", "WATCHDOG_USEC", "WATCHDOG_PID",
};

bool is_service_manager_variable(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::find(kServiceManagerVariables.begin(), kServiceManagerVariables.end(), name) !=
           kServiceManagerVariables.end();
}

// The service's environment without the service manager's variables. The
// pointers are the service's own strings, which nothing changes while it runs.
std::vector<char*> core_environment() {
    std::vector<char*> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!is_service_manager_variable(*entry)) entries.push_back(*entry);
    }
    entries.push_back(nullptr);
    return entries;
}

SpawnError spawn_failure(OsError error) { return SpawnError{SpawnError::Kind::os_error, error}; }

}  // namespace

struct CoreLaunch::Resources {
    std::string program;
    std::string argument;
    std::array<char*, 3> argv{};  // into program and argument, which stay in place
    std::vector<char*> envp;
    Pipe standard_error;
    // Carries errno from a child whose exec failed; at a successful exec the
    // close-on-exec write end closes and the parent reads end of stream.
    Pipe exec_status;
    ChildStack stack;
    bool script = false;
    unsigned descriptor_limit = 0;
};

CoreLaunch::CoreLaunch(std::unique_ptr<Resources> resources) : resources_(std::move(resources)) {}
CoreLaunch::CoreLaunch(CoreLaunch&&) noexcept = default;
CoreLaunch& CoreLaunch::operator=(CoreLaunch&&) noexcept = default;
CoreLaunch::~CoreLaunch() = default;

boost::system::result<CoreLaunch, SpawnError> prepare_core(const ExecutableFile& image, std::string_view path,
                                                           std::string_view arg) {
    if (arg.find('\0') != std::string_view::npos) return spawn_failure(OsError{EINVAL});
    auto resources = std::make_unique<CoreLaunch::Resources>();
    resources->program = std::string(path);
    resources->argument = std::string(arg);
    resources->argv = {resources->program.data(), resources->argument.data(), nullptr};
    resources->envp = core_environment();

    auto standard_error = make_pipe();
    if (!standard_error) return spawn_failure(standard_error.error());
    resources->standard_error = std::move(*standard_error);
    auto exec_status = make_pipe();
    if (!exec_status) return spawn_failure(exec_status.error());
    resources->exec_status = std::move(*exec_status);
    if (auto mapped = resources->stack.map(); !mapped) return spawn_failure(mapped.error());

    resources->script = is_script(image.handle().get());
    resources->descriptor_limit = descriptor_limit();
    return CoreLaunch(std::move(resources));
}

boost::system::result<SpawnedCore, SpawnError> spawn_core(CoreLaunch launch, const ExecutableFile& image) {
    CoreLaunch::Resources& resources = launch.resources();
    const ChildPlan plan{
        .image = image.handle().get(),
        .standard_error = resources.standard_error.write_end.get(),
        .exec_status = resources.exec_status.write_end.get(),
        .script = resources.script,
        .argv = resources.argv.data(),
        .envp = resources.envp.data(),
        .descriptor_limit = resources.descriptor_limit,
    };

    // With every signal blocked across the start, no handler of the service can
    // run in the child before the child has reset the handlers.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = start_child(plan, resources.stack);
    const int start_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return spawn_failure(OsError{static_cast<std::uint32_t>(start_error)});

    resources.standard_error.write_end.reset();
    resources.exec_status.write_end.reset();

    int child_error = 0;
    ssize_t count = 0;
    do {
        count = ::read(resources.exec_status.read_end.get(), &child_error, sizeof child_error);
    } while (count < 0 && errno == EINTR);
    if (count == sizeof child_error) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return spawn_failure(OsError{static_cast<std::uint32_t>(child_error)});
    }

    // The child is not reaped until terminate_and_wait, so its number cannot be
    // reused before the pidfd refers to it. Without pidfds (kernels before 5.3)
    // the number alone is used, which is safe for the same reason; so is a
    // pidfd that could not be had for want of a descriptor.
    NativeHandle process{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U))};
    return SpawnedCore{CoreProcess{std::move(process), NativeHandle{}, pid},
                       std::move(resources.standard_error.read_end)};
}

void CoreProcess::terminate_and_wait() {
    if (adopted_) {
        // Not our child: no waitpid. The pidfd becomes readable once the process
        // has ended (whoever reaps it).
        if (!process_) return;
        ::syscall(SYS_pidfd_send_signal, process_.get(), SIGKILL, nullptr, 0U);
        pollfd ended{.fd = process_.get(), .events = POLLIN, .revents = 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        process_.reset();
        return;
    }
    // 0 would signal the whole process group.
    if (process_id_ <= 0) return;
    if (!process_ || ::syscall(SYS_pidfd_send_signal, process_.get(), SIGKILL, nullptr, 0U) != 0) {
        ::kill(process_id_, SIGKILL);
    }
    while (::waitpid(process_id_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Reaped: the number may belong to another process from now on.
    process_id_ = 0;
    process_.reset();
}

bool CoreProcess::has_ended(std::chrono::milliseconds grace) const {
    if (process_) {
        // A pidfd becomes readable once its process has ended.
        pollfd ended{.fd = process_.get(), .events = POLLIN, .revents = 0};
        return ::poll(&ended, 1, static_cast<int>(grace.count())) == 1;
    }
    // Kernels without pidfds: no waiting, the answer of the moment.
    if (process_id_ <= 0) return false;
    siginfo_t info{};
    // WNOWAIT leaves the child to terminate_and_wait, which reaps it.
    if (::waitid(P_PID, static_cast<id_t>(process_id_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == process_id_;
}

NativeHandle CoreProcess::release() {
    process_id_ = 0;
    adopted_ = false;
    return std::move(process_);
}

namespace {

// The service's cgroup (v2) as /proc/<pid>/cgroup names it, e.g.
// "/system.slice/quorvex-helper.service"; nothing without a unified hierarchy.
std::optional<std::string> cgroup_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
    std::string line;
    while (std::getline(file, line)) {
        if (line.starts_with("0::")) return line.substr(3);
    }
    return std::nullopt;
}

struct ProcessFacts {
    pid_t parent = 0;
    unsigned long long start_time = 0;  // in clock ticks since boot
};

// The parent and start time from /proc/<pid>/stat. The command name in
// parentheses may hold blanks and parentheses itself: the fields are counted
// from the last ')'.
std::optional<ProcessFacts> facts_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(file, stat)) return std::nullopt;
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state;
    ProcessFacts facts;
    fields >> state >> facts.parent;
    // Fields 5 to 21 lie between the parent (4) and the start time (22).
    std::string skipped;
    for (int field = 5; field <= 21; ++field) fields >> skipped;
    fields >> facts.start_time;
    if (!fields) return std::nullopt;
    return facts;
}

std::vector<pid_t> members_of(const std::string& cgroup) {
    // The unified hierarchy is at /sys/fs/cgroup, or beside the legacy ones
    // at /sys/fs/cgroup/unified on hybrid systems.
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        std::ifstream file(std::string(root) + cgroup + "/cgroup.procs");
        if (!file) continue;
        std::vector<pid_t> members;
        pid_t member = 0;
        while (file >> member) members.push_back(member);
        return members;
    }
    return {};
}

std::optional<pid_t> pid_of(const NativeHandle& pidfd) {
    if (!pidfd) return std::nullopt;
    std::ifstream file("/proc/self/fdinfo/" + std::to_string(pidfd.get()));
    std::string line;
    while (std::getline(file, line)) {
        if (!line.starts_with("Pid:")) continue;
        pid_t pid = 0;
        std::istringstream(line.substr(4)) >> pid;
        if (pid > 0) return pid;  // -1 once the process has been reaped
    }
    return std::nullopt;
}

}  // namespace

// Which cgroup members are cores that an earlier instance left: a manager that
// runs the service in a cgroup of its own (systemd: one per unit, kept with
// KillMode=process when the service ends) puts the service there, not its own
// process, so the service's parent is outside. Only root may move a process into
// that cgroup, and a process that the service did not start can only get there
// through one that it did. So every other member whose parent is outside too
// was started by an earlier instance and lost its parent when that instance
// ended: a core. A member whose parent is inside is a core's descendant, which
// goes with its core. Started any other way (the stand-in manager, a shell, a
// container's root cgroup), the service shares its cgroup with its parent and
// with processes that are none of its business: it takes nothing.
std::vector<NativeHandle> find_left_over_cores() {
    const pid_t self = ::getpid();
    const auto own = cgroup_of(self);
    if (!own || *own == "/" || own->empty()) return {};
    const auto parent_cgroup = cgroup_of(::getppid());
    if (!parent_cgroup || *parent_cgroup == *own) return {};

    std::vector<LeftOverCore> found;
    for (const pid_t member : members_of(*own)) {
        if (member == self) continue;
        NativeHandle process{static_cast<int>(::syscall(SYS_pidfd_open, member, 0U))};
        if (!process) continue;  // ended meanwhile
        const auto facts = facts_of(member);
        if (!facts || cgroup_of(member) != own || cgroup_of(facts->parent) == own) continue;
        // Still alive after the reads: they were about this process, not
        // about another that took its number.
        if (::syscall(SYS_pidfd_send_signal, process.get(), 0, nullptr, 0U) != 0) continue;
        found.push_back(LeftOverCore{.started = facts->start_time, .process = std::move(process)});
    }
    return oldest_first(std::move(found));
}

bool is_same_process(const NativeHandle& first, const NativeHandle& second) {
    const auto pid = pid_of(first);
    return pid && pid == pid_of(second);
}

}  // namespace quorvex::platform
