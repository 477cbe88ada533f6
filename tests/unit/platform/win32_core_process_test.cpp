// What starting a core does on Windows beyond the contract that every system
// keeps (core_process_contract_test.cpp), against the real system (under Wine in
// the cross build): the image check of a created core, and the cores' job, in
// which a next instance finds the cores that outlived the last.
// QUORVEX_DEMO_CORE names the built demo core.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_process.hpp"
#include "platform/executable_file.hpp"
#include "platform/native_handle.hpp"
#include "platform/os_error.hpp"
#include "support/core_process_fixture.hpp"
#include "support/win32_temporary_file.hpp"

namespace quorvex::platform {
namespace {

using quorvex::testing::TemporaryFile;

std::filesystem::path demo_core() {
    const char* path = std::getenv("QUORVEX_DEMO_CORE");
    return path == nullptr ? std::filesystem::path() : std::filesystem::path(path);
}

// The read end of a core's standard error is opened for overlapped reads (the
// service reads it asynchronously); a test reads it once at a time, waiting on
// an event. 0 means the end of the stream: every writer has gone.
std::size_t read_once(const NativeHandle& pipe, std::span<std::byte> buffer) {
    OVERLAPPED overlapped{};
    NativeHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    overlapped.hEvent = event.get();
    DWORD done = 0;
    if (!ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        if (GetLastError() != ERROR_BROKEN_PIPE) ADD_FAILURE() << describe(last_os_error());
        return 0;
    }
    if (!GetOverlappedResult(pipe.get(), &overlapped, &done, TRUE)) {
        if (GetLastError() != ERROR_BROKEN_PIPE) ADD_FAILURE() << describe(last_os_error());
        return 0;
    }
    return done;
}

class Win32CoreProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (demo_core().empty()) GTEST_SKIP() << "QUORVEX_DEMO_CORE is not set";
    }
};

// A file other than the one that was hashed must never run: the created process
// is checked against the held file before it is resumed.
TEST_F(Win32CoreProcess, AProcessWhoseImageIsNotTheHeldFileIsRefused) {
    const TemporaryFile other("other");
    auto held = ExecutableFile::open(other.utf8());
    ASSERT_TRUE(held);
    const std::string path = demo_core().string();
    auto core = quorvex::testing::spawn_now(*held, path, "err:ran%0A");
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().kind, SpawnError::Kind::image_mismatch);
}

// Reads a core's standard error until `complete` says the text is whole, or the
// stream ends.
template <class Complete>
std::string read_until(const NativeHandle& pipe, Complete complete) {
    std::string text;
    std::vector<std::byte> buffer(512);
    while (!complete(text)) {
        const std::size_t count = read_once(pipe, buffer);
        if (count == 0) break;
        text.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
    return text;
}

// Ends the processes that a test started, however the test ends: a core that
// outlived a failed test would be found by the next.
class StartedProcesses {
public:
    StartedProcesses() = default;
    StartedProcesses(const StartedProcesses&) = delete;
    StartedProcesses& operator=(const StartedProcesses&) = delete;
    ~StartedProcesses() {
        for (const NativeHandle& process : processes_) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), INFINITE);
        }
    }
    // The handle needs PROCESS_TERMINATE and SYNCHRONIZE.
    const NativeHandle& add(NativeHandle process) { return processes_.emplace_back(std::move(process)); }

private:
    std::deque<NativeHandle> processes_;  // a deque: the references `add` returns stay valid
};

constexpr const wchar_t* kCoreJobName = L"Global\\QuorvexHelperService.Core";

// A core that the service let go of (as a killed instance does) is found again
// through the job, with its own handle. What a core starts is not in the job,
// and never taken for a core. Nothing is found once the cores have ended.
TEST_F(Win32CoreProcess, LeftOverCoresAreFoundOldestFirstAndNothingTheyStarted) {
    ASSERT_TRUE(find_left_over_cores().empty()) << "a core of an earlier run is still in the job";
    const std::string path = demo_core().string();
    auto image = ExecutableFile::open(path);
    ASSERT_TRUE(image);

    // The first core starts a grandchild, which reports its id, then says it is done.
    StartedProcesses started;
    auto first =
        quorvex::testing::spawn_now(*image, path, "grandchild:pid%3Bsleep:forever;err:started%0A;sleep:forever");
    ASSERT_TRUE(first) << describe(first.error().os_error);
    const NativeHandle& first_core = started.add(first->process.release());
    const NativeHandle first_pipe = std::move(first->standard_error);
    const std::string said = read_until(first_pipe, [](const std::string& text) {
        const auto pid = text.find("pid ");
        return text.find("started\n") != std::string::npos && pid != std::string::npos &&
               text.find('\n', pid) != std::string::npos;
    });
    const auto pid_at = said.find("pid ");
    ASSERT_NE(pid_at, std::string::npos) << said;
    const auto grandchild_id = static_cast<DWORD>(std::stoul(said.substr(pid_at + 4)));
    const NativeHandle& grandchild = started.add(
        NativeHandle(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, grandchild_id)));
    ASSERT_TRUE(grandchild) << describe(last_os_error());

    auto second = quorvex::testing::spawn_now(*image, path, "sleep:forever");
    ASSERT_TRUE(second) << describe(second.error().os_error);
    const NativeHandle& second_core = started.add(second->process.release());

    NativeHandle job(OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, kCoreJobName));
    ASSERT_TRUE(job) << describe(last_os_error());
    struct Member {
        const char* name;
        HANDLE process;
        bool in_job;
    };
    for (const Member& member :
         {Member{"first core", first_core.get(), true}, Member{"grandchild", grandchild.get(), false},
          Member{"second core", second_core.get(), true}}) {
        SCOPED_TRACE(member.name);
        BOOL in_job = FALSE;
        ASSERT_TRUE(IsProcessInJob(member.process, job.get(), &in_job));
        EXPECT_EQ(in_job != FALSE, member.in_job);
    }

    std::vector<NativeHandle> found = find_left_over_cores();
    ASSERT_EQ(found.size(), 2U);
    EXPECT_TRUE(is_same_process(found[0], first_core));
    EXPECT_TRUE(is_same_process(found[1], second_core));
    EXPECT_FALSE(is_same_process(found[0], second_core));

    // Ended through the handles found, as the next instance does.
    for (NativeHandle& core : found) CoreProcess::adopt(std::move(core)).terminate_and_wait();
    for (const HANDLE core : {first_core.get(), second_core.get()}) {
        EXPECT_EQ(WaitForSingleObject(core, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    }
    TerminateProcess(grandchild.get(), 1);
    WaitForSingleObject(grandchild.get(), INFINITE);
    EXPECT_TRUE(find_left_over_cores().empty());
}

// Waits until no job of that name is left. Wine lets go of an ended process, and
// with it of its job, a moment after the process has been seen to end: the cores
// of an earlier test keep the name that long. Without a time limit: ctest ends a
// test that hangs.
void wait_until_no_core_job() {
    for (;;) {
        const NativeHandle job(OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, kCoreJobName));
        if (!job) return;
        Sleep(20);
    }
}

// Without the job nothing is found. A job of that name that someone else owns
// is neither used for a start nor searched for cores, even with a process in it.
TEST_F(Win32CoreProcess, NoJobOrAJobOfAnotherOwnerYieldsNoCores) {
    wait_until_no_core_job();
    EXPECT_TRUE(find_left_over_cores().empty()) << "found without a job";
    // Owned by this test's own account, open to everyone: what a lesser service
    // that created the name first would hold.
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    const NativeHandle own_token(token);
    std::vector<std::byte> user_buffer(256);
    DWORD size = 0;
    ASSERT_TRUE(
        GetTokenInformation(token, TokenUser, user_buffer.data(), static_cast<DWORD>(user_buffer.size()), &size));
    const PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer.data())->User.Sid;
    if (IsWellKnownSid(user, WinLocalSystemSid)) GTEST_SKIP() << "run as LocalSystem, whose jobs are trusted";
    SECURITY_DESCRIPTOR descriptor{};
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, user, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));  // a null DACL: everyone
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    const NativeHandle squatter(CreateJobObjectW(&attributes, kCoreJobName));
    ASSERT_TRUE(squatter) << describe(last_os_error());
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    const std::string path = demo_core().string();
    auto image = ExecutableFile::open(path);
    ASSERT_TRUE(image);
    auto core = quorvex::testing::spawn_now(*image, path, "err:ran%0A");
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().kind, SpawnError::Kind::os_error);
    EXPECT_EQ(core.error().os_error.code, static_cast<std::uint32_t>(ERROR_ALREADY_EXISTS));

    // A process of the squatter's, never resumed: it runs nothing.
    std::wstring command_line = L"\"" + demo_core().wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created{};
    ASSERT_TRUE(CreateProcessW(demo_core().wstring().c_str(), command_line.data(), nullptr, nullptr, FALSE,
                               CREATE_SUSPENDED, nullptr, nullptr, &startup, &created));
    StartedProcesses started;
    const NativeHandle& process = started.add(NativeHandle(created.hProcess));
    const NativeHandle thread(created.hThread);
    const bool assigned = AssignProcessToJobObject(squatter.get(), process.get());
    EXPECT_TRUE(assigned) << describe(last_os_error());
    EXPECT_TRUE(find_left_over_cores().empty());
}

}  // namespace
}  // namespace quorvex::platform
