// Starting real cores: the demo core (QUORVEX_DEMO_CORE names the built program)
// and small shell scripts, through the same calls that the core slot uses.

#ifndef _WIN32

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_directory.hpp"
#include "platform/core_process.hpp"
#include "platform/executable_file.hpp"
#include "platform/native_handle.hpp"

namespace quorvex::platform {
namespace {

namespace fs = std::filesystem;

using quorvex::testing::TempDirectory;

void write_file(const fs::path& path, std::string_view content, fs::perms mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Blocks until `marker` has arrived or the stream has ended. The service reads
// the pipe asynchronously; a test takes its descriptor and reads it plainly.
std::string read_until(const NativeHandle& pipe, std::string_view marker) {
    std::string text;
    std::array<char, 4096> buffer{};
    while (marker.empty() || text.find(marker) == std::string::npos) {
        const ssize_t count = ::read(pipe.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return text;
}

std::string read_to_end(const NativeHandle& pipe) { return read_until(pipe, {}); }
std::string read_to_end(PipeReadEnd& pipe) { return read_to_end(pipe.release()); }

std::string json_string(std::string_view text) {
    std::string json = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') json.push_back('\\');
        if (c == '\t') {
            json += "\\u0009";
        } else {
            json.push_back(c);
        }
    }
    return json + "\"";
}

constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
constexpr auto kNotExecutable =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

class PosixCoreProcess : public ::testing::Test {
protected:
    void SetUp() override {
        const char* demo = std::getenv("QUORVEX_DEMO_CORE");
        if (demo == nullptr || *demo == '\0') GTEST_SKIP() << "QUORVEX_DEMO_CORE is not set";
        demo_core_ = demo;
        ASSERT_FALSE(directory_.path().empty());
    }

    // Opens `path` as the gate does and starts it with `arg`.
    static boost::system::result<SpawnedCore, SpawnError> start(const std::string& path, std::string_view arg) {
        auto image = ExecutableFile::open(path);
        if (!image) return SpawnError{SpawnError::Kind::os_error, image.error().error};
        return spawn_core(*image, path, arg);
    }

    std::string demo_core_;
    TempDirectory directory_{"quorvex-core"};
};

TEST_F(PosixCoreProcess, ArgumentArrivesAsExactlyOneArgument) {
    const std::vector<std::string> arguments = {
        "",    "two words",          "say \"hi\" and 'bye'", "tab\there", "trailing backslash\\",
        "   ", "argv;more;commands", "caf\xc3\xa9",
    };
    ASSERT_EQ(::setenv("QUORVEX_DEMO_RECORD", directory_.path().c_str(), 1), 0);
    for (const auto& argument : arguments) {
        auto core = start(demo_core_, argument);
        ASSERT_TRUE(core) << json_string(argument);
        read_to_end(core->standard_error);
        const int pid = core->process.process_id();
        core->process.terminate_and_wait();

        const std::string record = read_file(directory_.path() / (std::to_string(pid) + ".json"));
        const std::string expected_argv =
            "{\"argv\": [" + json_string(demo_core_) + ", " + json_string(argument) + "], ";
        EXPECT_EQ(record.substr(0, expected_argv.size()), expected_argv) << json_string(argument);
    }
    ::unsetenv("QUORVEX_DEMO_RECORD");
}

TEST_F(PosixCoreProcess, StandardErrorEndsWhenTheCoreIsTerminated) {
    auto core = start(demo_core_, "err:first%0A;sleep:forever");
    ASSERT_TRUE(core);
    const NativeHandle pipe = core->standard_error.release();
    std::string captured = read_until(pipe, "first\n");
    core->process.terminate_and_wait();
    captured += read_to_end(pipe);
    EXPECT_EQ(captured, "first\n");
}

TEST_F(PosixCoreProcess, StandardOutputIsInheritedAndNotCaptured) {
    // The core's standard output is whatever the starting process's fd 1 is: a
    // pipe of this test for the duration of the start.
    int output[2] = {-1, -1};
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    NativeHandle output_read{output[0]};
    std::fflush(stdout);
    NativeHandle saved_stdout{::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)};
    ASSERT_TRUE(saved_stdout);
    ASSERT_EQ(::dup2(output[1], STDOUT_FILENO), STDOUT_FILENO);
    ::close(output[1]);
    auto core = start(demo_core_, "out:to-stdout%0A;err:to-stderr%0A");
    ::dup2(saved_stdout.get(), STDOUT_FILENO);
    ASSERT_TRUE(core);

    EXPECT_EQ(read_to_end(core->standard_error), "to-stderr\n");
    core->process.terminate_and_wait();
    EXPECT_EQ(read_to_end(output_read), "to-stdout\n");
}

TEST_F(PosixCoreProcess, CoreHoldsOnlyTheStandardStreams) {
    // An inheritable descriptor of the service and another core's pipe are both
    // open while the core starts.
    NativeHandle inheritable{::open("/dev/null", O_RDONLY)};
    ASSERT_TRUE(inheritable);
    auto other = start(demo_core_, "sleep:forever");
    ASSERT_TRUE(other);

    auto core = start(demo_core_, "fds");
    ASSERT_TRUE(core);
    EXPECT_EQ(read_to_end(core->standard_error), "fds 0 1 2\n");
    core->process.terminate_and_wait();
    other->process.terminate_and_wait();
}

TEST_F(PosixCoreProcess, FailedExecReportsTheSystemError) {
    struct Case {
        const char* name;
        bool demo_bytes;  // otherwise a text that no loader accepts
        fs::perms mode;
        std::uint32_t error;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"program without execute permission", true, kNotExecutable, EACCES, "Permission denied (os error 13)"},
        {"executable file that is no program", false, kExecutable, ENOEXEC, "Exec format error (os error 8)"},
    };
    for (const auto& row : cases) {
        const fs::path path = directory_.path() / "core";
        fs::remove(path);
        if (row.demo_bytes) {
            fs::copy_file(demo_core_, path);
            fs::permissions(path, row.mode);
        } else {
            write_file(path, "not a program\n", row.mode);
        }
        auto core = start(path.string(), "err:started%0A");
        ASSERT_FALSE(core) << row.name;
        EXPECT_EQ(core.error().kind, SpawnError::Kind::os_error) << row.name;
        EXPECT_EQ(core.error().os_error.code, row.error) << row.name;
        EXPECT_EQ(describe(core.error().os_error), row.text) << row.name;
    }
}

TEST_F(PosixCoreProcess, TerminatingAnEndedCoreReapsIt) {
    auto core = start(demo_core_, "exit:7");
    ASSERT_TRUE(core);
    read_to_end(core->standard_error);  // the core has exited once its pipe ends
    const int pid = core->process.process_id();
    ASSERT_GT(pid, 0);

    core->process.terminate_and_wait();
    EXPECT_EQ(core->process.process_id(), 0);
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    core->process.terminate_and_wait();  // a second call touches no process
    EXPECT_EQ(core->process.process_id(), 0);
}

TEST_F(PosixCoreProcess, ScriptRunsThroughItsInterpreter) {
    const fs::path script = directory_.path() / "core.sh";
    write_file(script, "#!/bin/sh\nprintf 'script got [%s] %s\\n' \"$1\" \"$#\" >&2\n", kExecutable);
    auto core = start(script.string(), "a b");
    ASSERT_TRUE(core);
    EXPECT_EQ(read_to_end(core->standard_error), "script got [a b] 1\n");
    core->process.terminate_and_wait();
}

TEST_F(PosixCoreProcess, CoreStartsWithDefaultSignalState) {
    // The service ignores SIGPIPE and blocks its control signals; the core must
    // inherit neither.
    struct sigaction ignore {};
    struct sigaction previous_pipe {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
    sigset_t controls;
    sigset_t previous_mask;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGHUP);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &controls, &previous_mask), 0);

    const fs::path script = directory_.path() / "signals.sh";
    write_file(script, "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign)' /proc/self/status >&2\n", kExecutable);
    auto core = start(script.string(), "");

    ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);
    ASSERT_TRUE(core);
    EXPECT_EQ(read_to_end(core->standard_error), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    core->process.terminate_and_wait();
}

TEST_F(PosixCoreProcess, RunsTheFileThatWasOpenedNotWhatThePathNamesLater) {
    const fs::path path = directory_.path() / "core";
    fs::copy_file(demo_core_, path);
    fs::permissions(path, kExecutable);
    auto image = ExecutableFile::open(path.string());
    ASSERT_TRUE(image);

    const fs::path impostor = directory_.path() / "impostor";
    write_file(impostor, "#!/bin/sh\necho impostor >&2\n", kExecutable);
    fs::rename(impostor, path);

    auto core = spawn_core(*image, path.string(), "err:original%0A");
    ASSERT_TRUE(core);
    EXPECT_EQ(read_to_end(core->standard_error), "original\n");
    core->process.terminate_and_wait();
}

TEST(PosixExecutableFile, OpenRefusesWhatCannotBeHashedOrCouldChange) {
    TempDirectory directory{"quorvex-core"};
    ASSERT_FALSE(directory.path().empty());
    const fs::path fifo = directory.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    using Kind = OpenFailure::Kind;
    const auto file_with_mode = [&](const std::string& name, ::mode_t mode) {
        const fs::path path = directory.path() / name;
        write_file(path, "#!/bin/sh\n", kExecutable);
        ::chmod(path.c_str(), mode);  // exactly this mode, whatever the umask
        return path.string();
    };
    struct Case {
        const char* name;
        std::string path;
        Kind kind;
        std::uint32_t error;
    };
    std::vector<Case> cases = {
        {"missing file", (directory.path() / "missing").string(), Kind::unreadable, ENOENT},
        {"NUL in the path", directory.path().string() + std::string("/a\0b", 4), Kind::unreadable, ENOENT},
        {"directory", directory.path().string(), Kind::unreadable, EISDIR},
        {"FIFO without a writer", fifo.string(), Kind::unreadable, EACCES},  // must not block
        {"device", "/dev/zero", Kind::unreadable, EACCES},
        {"group may write", file_with_mode("group-writable", 0775), Kind::changeable_by_others, EPERM},
        {"others may write", file_with_mode("world-writable", 0757), Kind::changeable_by_others, EPERM},
        {"nobody may execute", file_with_mode("not-executable", 0644), Kind::not_executable, EACCES},
        {"writable and not executable", file_with_mode("writable-data", 0666), Kind::changeable_by_others, EPERM},
    };
    if (::geteuid() == 0) {
        // Root may give a file away; the owner of this one may write it.
        const std::string foreign = file_with_mode("foreign", 0755);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({"owned by another user", foreign, Kind::changeable_by_others, EPERM});
    }
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto file = ExecutableFile::open(row.path);
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error().kind, row.kind);
        EXPECT_EQ(file.error().error.code, row.error);
    }
    EXPECT_FALSE(fs::exists(directory.path() / "missing"));

    for (const ::mode_t mode : {0755, 0700, 0500, 0711}) {
        SCOPED_TRACE(mode);
        EXPECT_TRUE(ExecutableFile::open(file_with_mode("administrator-only-" + std::to_string(mode), mode)));
    }
}

TEST(PosixExecutableFile, ReadsTheWholeFile) {
    TempDirectory directory{"quorvex-core"};
    ASSERT_FALSE(directory.path().empty());
    const fs::path path = directory.path() / "content";
    const std::string content(10000, 'q');
    write_file(path, content, kExecutable);

    auto file = ExecutableFile::open(path.string());
    ASSERT_TRUE(file);
    std::string read_back;
    std::array<std::byte, 4096> buffer{};
    for (;;) {
        auto count = file->read(buffer);
        ASSERT_TRUE(count);
        if (*count == 0) break;
        read_back.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
    EXPECT_EQ(read_back, content);
}

// The descriptors of this process: their number, and how many name pipes.
std::pair<std::size_t, std::size_t> descriptors_and_pipes() {
    std::size_t all = 0;
    std::size_t pipes = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        ++all;
        if (fs::read_symlink(entry.path(), error).string().starts_with("pipe:")) ++pipes;
    }
    return {all, pipes};
}

TEST_F(PosixCoreProcess, APreparedLaunchHoldsThePipesAndAnUnusedOneStartsNothingAndGivesThemBack) {
    auto image = ExecutableFile::open(demo_core_);
    ASSERT_TRUE(image);
    const auto before = descriptors_and_pipes();
    {
        auto launch = prepare_core(*image, demo_core_, "err:ran%0A");
        ASSERT_TRUE(launch);
        const auto prepared = descriptors_and_pipes();
        EXPECT_EQ(prepared.second, before.second + 4) << "both ends of the standard-error and exec-status pipes";
    }
    EXPECT_EQ(descriptors_and_pipes(), before);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child was ever created";
    EXPECT_EQ(errno, ECHILD);

    auto launch = prepare_core(*image, demo_core_, "err:ran%0A");
    ASSERT_TRUE(launch);
    auto core = spawn_core(std::move(*launch), *image);
    ASSERT_TRUE(core);
    EXPECT_EQ(read_to_end(core->standard_error), "ran\n");
    core->process.terminate_and_wait();
    EXPECT_EQ(descriptors_and_pipes(), before);
}

}  // namespace
}  // namespace quorvex::platform

#endif  // _WIN32
