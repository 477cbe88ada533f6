// The Win32 platform layer against the real system (under Wine in the cross
// build): which files the gate opens, file sharing of the hashed file, the image
// check of a created core, handle inheritance, error texts. QUORVEX_DEMO_CORE
// names the built demo core.

#ifdef _WIN32

#include <gtest/gtest.h>
#include <winsock2.h>  // before windows.h, as Winsock requires

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core_process.hpp"
#include "platform/executable_file.hpp"
#include "platform/native_handle.hpp"
#include "platform/os_error.hpp"
#include "platform/sha256.hpp"
#include "platform/socket.hpp"

namespace quorvex::platform {
namespace {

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

std::string read_to_end(const NativeHandle& pipe) {
    std::string text;
    std::vector<std::byte> buffer(8192);
    while (const std::size_t count = read_once(pipe, buffer)) {
        text.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
    return text;
}

std::string read_to_end(PipeReadEnd& pipe) { return read_to_end(pipe.release()); }

// The gate opens only files that start like a PE image; this is enough for that.
constexpr std::string_view kImageMark = "MZ, a PE image in its first two bytes only";

class TemporaryFile {
public:
    explicit TemporaryFile(std::string_view name, std::string_view content = kImageMark)
        : path_(std::filesystem::temp_directory_path() /
                ("quorvex-" + std::to_string(GetCurrentProcessId()) + "-" + std::string(name))) {
        std::ofstream(path_, std::ios::binary) << content;
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        std::filesystem::remove(renamed(), ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path renamed() const { return path_.string() + ".renamed"; }
    [[nodiscard]] std::string utf8() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Whatever could replace the hashed bytes between hashing and creation is refused
// while the gate holds the file; each works again once it is released.
TEST(Win32ExecutableFile, HeldFileRefusesWritersRenamersAndDeleters) {
    struct Attempt {
        const char* name;
        bool (*run)(const TemporaryFile&);
    };
    const Attempt attempts[] = {
        {"open for writing",
         [](const TemporaryFile& file) {
             HANDLE handle =
                 CreateFileW(file.path().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
             if (handle == INVALID_HANDLE_VALUE) return false;
             CloseHandle(handle);
             return true;
         }},
        {"rename",
         [](const TemporaryFile& file) { return MoveFileW(file.path().c_str(), file.renamed().c_str()) != 0; }},
        {"delete", [](const TemporaryFile& file) { return DeleteFileW(file.path().c_str()) != 0; }},
    };
    for (const Attempt& attempt : attempts) {
        SCOPED_TRACE(attempt.name);
        TemporaryFile file(std::string("held-") + attempt.name[0]);
        {
            auto held = ExecutableFile::open(file.utf8());
            ASSERT_TRUE(held) << describe(held.error().error);
            EXPECT_FALSE(attempt.run(file));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
        EXPECT_TRUE(attempt.run(file)) << "error " << GetLastError();
    }
}

TEST(Win32ExecutableFile, OpenRefusesWhatCannotBeHashed) {
    using Kind = OpenFailure::Kind;
    const TemporaryFile existing("exists");
    const TemporaryFile text("text", "plain text, not a program");
    const TemporaryFile half_mark("half-mark", "M");
    const TemporaryFile empty("empty", "");
    constexpr std::uint32_t kAnyCode = ~std::uint32_t{0};
    const struct {
        const char* name;
        std::string path;
        Kind kind;
        std::uint32_t code;
    } cases[] = {
        {"missing file", existing.utf8() + ".missing", Kind::unreadable, kAnyCode},
        {"directory", std::filesystem::temp_directory_path().string(), Kind::unreadable, kAnyCode},
        {"empty path", "", Kind::unreadable, kAnyCode},
        {"NUL inside", existing.utf8() + std::string(1, '\0') + "x", Kind::unreadable, kAnyCode},
        {"invalid UTF-8", existing.utf8() + "\xff", Kind::unreadable, kAnyCode},
        {"NUL device", "NUL", Kind::unreadable, kAnyCode},
        {"NUL device in a folder", "C:\\NUL", Kind::unreadable, kAnyCode},
        {"CON device", "CON", Kind::unreadable, kAnyCode},
        {"UNC path", "\\\\server\\share\\x.exe", Kind::not_local, ERROR_ACCESS_DENIED},
        {"UNC path, forward slashes", "//server/share/x.exe", Kind::not_local, ERROR_ACCESS_DENIED},
        {"verbatim UNC path", "\\\\?\\UNC\\server\\share\\x.exe", Kind::not_local, ERROR_ACCESS_DENIED},
        {"named pipe", "\\\\.\\pipe\\quorvex-test", Kind::not_local, ERROR_ACCESS_DENIED},
        {"device namespace, drive", "\\\\.\\" + existing.utf8(), Kind::not_local, ERROR_ACCESS_DENIED},
        {"NT namespace", "\\??\\" + existing.utf8(), Kind::not_local, ERROR_ACCESS_DENIED},
        {"text file", text.utf8(), Kind::not_executable, ERROR_BAD_EXE_FORMAT},
        {"one byte of the mark", half_mark.utf8(), Kind::not_executable, ERROR_BAD_EXE_FORMAT},
        {"empty file", empty.utf8(), Kind::not_executable, ERROR_BAD_EXE_FORMAT},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto opened = ExecutableFile::open(row.path);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, row.kind);
        if (row.code != kAnyCode) {
            EXPECT_EQ(opened.error().error.code, row.code);
        }
    }
    // The same file, named the way a client names it, opens.
    EXPECT_TRUE(ExecutableFile::open(existing.utf8()));
    EXPECT_TRUE(ExecutableFile::open("\\\\?\\" + existing.utf8()));
}

// Checking the mark reads from the file; the hash must still begin at its first byte.
TEST(Win32ExecutableFile, ReadCoversTheWholeFile) {
    const TemporaryFile small("small");
    std::vector<std::filesystem::path> paths{small.path()};
    if (!demo_core().empty()) paths.push_back(demo_core());
    for (const std::filesystem::path& path : paths) {
        SCOPED_TRACE(path.string());
        std::ifstream stream(path, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
        Sha256 expected;
        expected.update(std::as_bytes(std::span(content)));

        auto file = ExecutableFile::open(path.string());
        ASSERT_TRUE(file) << describe(file.error().error);
        Sha256 hashed;
        std::size_t total = 0;
        std::vector<std::byte> buffer(4096);
        for (;;) {
            auto read = file->read(buffer);
            ASSERT_TRUE(read) << describe(read.error());
            if (*read == 0) break;
            hashed.update(std::span(buffer.data(), *read));
            total += *read;
        }
        EXPECT_EQ(total, content.size());
        EXPECT_EQ(hashed.finish(), expected.finish());
    }
}

// Calls fail with NULL (OpenProcess, CreateEvent) or with INVALID_HANDLE_VALUE
// (CreateFile): an owner holding either holds no handle and closes nothing.
TEST(Win32NativeHandle, NullAndInvalidHandleValueAreNoHandle) {
    const struct {
        const char* name;
        HANDLE value;
    } empty[] = {{"NULL", nullptr}, {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE}};
    for (const auto& row : empty) {
        SCOPED_TRACE(row.name);
        SetLastError(ERROR_SUCCESS);
        {
            NativeHandle handle{row.value};
            EXPECT_FALSE(handle.valid());
            EXPECT_FALSE(handle);
        }
        // CloseHandle would have failed and set the last error.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    }
    EXPECT_FALSE(NativeHandle{});

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    {
        NativeHandle handle{event};
        EXPECT_TRUE(handle);
    }
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(event, &flags)) << "the owner closes a real handle";
}

TEST(Win32OsError, DescribeIsOneLineWithTheCode) {
    for (const std::uint32_t code : {2u, 5u, 1063u}) {
        const std::string text = describe(OsError{code});
        const std::string suffix = " (os error " + std::to_string(code) + ")";
        SCOPED_TRACE(text);
        ASSERT_GT(text.size(), suffix.size());
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        const char before = text[text.size() - suffix.size() - 1];
        EXPECT_NE(before, ' ');
        EXPECT_NE(before, '\t');
    }
}

TEST(Win32Socket, ListenerIsNotInheritableAndHoldsItsPort) {
    auto listener = open_listener(INADDR_LOOPBACK, 0, 128);
    ASSERT_TRUE(listener) << describe(listener.error());
    const auto socket = static_cast<SOCKET>(*listener);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags));  // NOLINT(performance-no-int-to-ptr)
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    sockaddr_in bound{};
    int length = sizeof bound;
    ASSERT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    auto second = open_listener(INADDR_LOOPBACK, ntohs(bound.sin_port), 128);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, static_cast<std::uint32_t>(WSAEADDRINUSE));
    closesocket(socket);
}

class Win32CoreProcess : public ::testing::Test {
protected:
    void SetUp() override {
        if (demo_core().empty()) GTEST_SKIP() << "QUORVEX_DEMO_CORE is not set";
    }
};

TEST_F(Win32CoreProcess, ArgumentsArriveAsExactlyOneArgument) {
    const std::string path = demo_core().string();
    for (const std::string_view arg :
         {"argv", "argv;a b\t\"c\" d\\\\", "argv;trailing \\", "argv;\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "argv;"}) {
        SCOPED_TRACE(arg);
        auto image = ExecutableFile::open(path);
        ASSERT_TRUE(image) << describe(image.error().error);
        auto core = spawn_core(*image, path, arg);
        ASSERT_TRUE(core) << describe(core.error().os_error);
        const std::string output = read_to_end(core->standard_error);
        core->process.terminate_and_wait();
        // The demo core writes "argv 1 <its argument, percent-encoded>".
        std::string encoded;
        for (const char c : arg) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~') {
                encoded.push_back(c);
            } else {
                static constexpr char kHex[] = "0123456789ABCDEF";
                encoded += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
            }
        }
        EXPECT_EQ(output, "argv 1 " + encoded + "\n");
    }
}

TEST_F(Win32CoreProcess, StandardErrorEndsWhenTheCoreIsTerminated) {
    const std::string path = demo_core().string();
    auto image = ExecutableFile::open(path);
    ASSERT_TRUE(image);
    auto core = spawn_core(*image, path, "err:started%0A;sleep:forever");
    ASSERT_TRUE(core) << describe(core.error().os_error);
    const NativeHandle pipe = core->standard_error.release();
    std::vector<std::byte> first(64);
    const std::size_t read = read_once(pipe, first);  // waits until the core has written
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(first.data()), read), "started\n");
    core->process.terminate_and_wait();
    EXPECT_EQ(read_to_end(pipe), "");
}

// A file other than the one that was hashed must never run: the created process
// is checked against the held file before it is resumed.
TEST_F(Win32CoreProcess, AProcessWhoseImageIsNotTheHeldFileIsRefused) {
    const TemporaryFile other("other");
    auto held = ExecutableFile::open(other.utf8());
    ASSERT_TRUE(held);
    const std::string path = demo_core().string();
    auto core = spawn_core(*held, path, "err:ran%0A");
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().kind, SpawnError::Kind::image_mismatch);
}

TEST_F(Win32CoreProcess, FailedCreationReportsTheSystemError) {
    // Past the gate's two-byte check, but no PE image.
    const TemporaryFile not_a_program("not-a-program", "MZ plain text, not a program");
    auto image = ExecutableFile::open(not_a_program.utf8());
    ASSERT_TRUE(image) << describe(image.error().error);
    auto core = spawn_core(*image, not_a_program.utf8(), "x");
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error().kind, SpawnError::Kind::os_error);
    EXPECT_EQ(core.error().os_error.code, static_cast<std::uint32_t>(ERROR_BAD_EXE_FORMAT));
}

TEST_F(Win32CoreProcess, TerminatingAnEndedCoreReturns) {
    const std::string path = demo_core().string();
    auto image = ExecutableFile::open(path);
    ASSERT_TRUE(image);
    auto core = spawn_core(*image, path, "exit:3");
    ASSERT_TRUE(core);
    EXPECT_EQ(read_to_end(core->standard_error), "");
    core->process.terminate_and_wait();
    core->process.terminate_and_wait();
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
    auto first = spawn_core(*image, path, "grandchild:pid%3Bsleep:forever;err:started%0A;sleep:forever");
    ASSERT_TRUE(first) << describe(first.error().os_error);
    const NativeHandle& first_core = started.add(first->process.release());
    const NativeHandle first_pipe = first->standard_error.release();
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

    auto second = spawn_core(*image, path, "sleep:forever");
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
    auto core = spawn_core(*image, path, "err:ran%0A");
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

#endif  // _WIN32
