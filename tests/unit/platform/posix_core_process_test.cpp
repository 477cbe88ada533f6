// What starting a core does on POSIX beyond the contract that every system keeps
// (core_process_contract_test.cpp): the demo core (QUORVEX_DEMO_CORE names the
// built program) and small shell scripts, through the same calls that the core
// slot uses.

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

#include "platform/core_process.hpp"
#include "platform/executable_file.hpp"
#include "platform/native_handle.hpp"
#include "support/core_process_fixture.hpp"
#include "support/temp_directory.hpp"

namespace quorvex::platform {
namespace {

namespace fs = std::filesystem;

using quorvex::testing::TempDirectory;

void write_file(const fs::path& path, std::string_view content, fs::perms mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, mode);
}

// Blocks until the stream has ended. The service reads the pipe
// asynchronously; a test takes its descriptor and reads it plainly.
std::string read_to_end(const NativeHandle& pipe) {
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::read(pipe.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return text;
}

constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;

class PosixCoreProcess : public quorvex::testing::CoreProcessFixture {};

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

TEST_F(PosixCoreProcess, ScriptRunsThroughItsInterpreter) {
    const fs::path script = directory_.path() / "core.sh";
    write_file(script, "#!/bin/sh\nprintf 'script got [%s] %s\\n' \"$1\" \"$#\" >&2\n", kExecutable);
    auto core = start(script.string(), "a b");
    ASSERT_TRUE(core);
    EXPECT_EQ(read_to_end(core->standard_error), "script got [a b] 1\n");
    core->process.terminate_and_wait();
}

TEST_F(PosixCoreProcess, CoreStartsWithDefaultSignalStateButSigpipeIgnored) {
    // The service blocks its control signals and handles some; the core must
    // inherit none of that. SIGPIPE stays ignored, as a service manager starts
    // a service: a core that writes to the pipe of a stopped service goes on.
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
    EXPECT_EQ(read_to_end(core->standard_error), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000001000\n");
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

    auto core = quorvex::testing::spawn_now(*image, path.string(), "err:original%0A");
    ASSERT_TRUE(core);
    EXPECT_EQ(read_to_end(core->standard_error), "original\n");
    core->process.terminate_and_wait();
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
    core->standard_error.reset();
    core->process.terminate_and_wait();
    EXPECT_EQ(descriptors_and_pipes(), before);
}

}  // namespace
}  // namespace quorvex::platform
