#include "platform/core_process.hpp"

#include <windows.h>

#include <bcrypt.h>  // after windows.h, which it needs

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/text_encoding.hpp"
#include "platform/windows_command_line.hpp"

namespace quorvex::platform {

namespace {

SpawnError os_spawn_error(OsError error) { return SpawnError{SpawnError::Kind::os_error, error}; }

// An inheritable copy of one of the service's standard handles for the core. A
// service usually has none: the core then gets the null device, so that the
// list of inherited handles stays valid and the core still finds its streams.
Result<NativeHandle> inheritable_standard_handle(DWORD which, DWORD null_access) {
    HANDLE own = GetStdHandle(which);
    if (own != nullptr && own != INVALID_HANDLE_VALUE) {
        HANDLE copy = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
            return NativeHandle(copy);
        }
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_device =
        CreateFileW(L"NUL", null_access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    if (null_device == INVALID_HANDLE_VALUE) return last_os_error();
    return NativeHandle(null_device);
}

// The attribute list that names the only handles the core may inherit.
class InheritedHandleList {
public:
    explicit InheritedHandleList(std::span<HANDLE> handles) : handles_(handles) {}
    InheritedHandleList(const InheritedHandleList&) = delete;
    InheritedHandleList& operator=(const InheritedHandleList&) = delete;
    ~InheritedHandleList() {
        if (initialized_) DeleteProcThreadAttributeList(list());
    }

    Result<void> build() {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return last_os_error();
        initialized_ = true;
        if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size_bytes(), nullptr, nullptr)) {
            return last_os_error();
        }
        return {};
    }

    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

private:
    std::span<HANDLE> handles_;  // must outlive the list: the system reads it at creation
    std::vector<std::byte> storage_;
    bool initialized_ = false;
};

// Volume and file index: together they name one file, whatever path reaches it.
struct FileIdentity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool operator==(const FileIdentity&) const = default;
};

bool identify(HANDLE file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return false;
    identity = FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

// Whether the (still suspended) process runs the file behind `image`. Anything
// that cannot be checked counts as a mismatch.
bool runs_image(HANDLE process, const ExecutableFile& image) {
    std::wstring name(32768, L'\0');
    DWORD length = static_cast<DWORD>(name.size());
    if (!QueryFullProcessImageNameW(process, 0, name.data(), &length)) return false;
    name.resize(length);
    NativeHandle running(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
    if (!running) return false;
    FileIdentity hashed;
    FileIdentity started;
    return identify(image.handle().get(), hashed) && identify(running.get(), started) && hashed == started;
}

void end_process(HANDLE process) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, INFINITE);
}

struct ErrorPipe {
    NativeHandle read_end;
    NativeHandle write_end;
};

// A name no other pipe has: this process's id, a counter, and a random part, so
// that nobody can create it first and make starts fail.
std::wstring unique_pipe_name() {
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t random = 0;
    BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&random), sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return L"\\\\.\\pipe\\quorvex-core-stderr-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(random);
}

// The core's standard-error pipe. Anonymous pipes cannot be read asynchronously,
// so it is a named pipe whose server end, the service's read end, is opened for
// overlapped reads; the core's write end is an ordinary handle, as a program
// expects of its standard error. One instance and the first-instance flag: once
// the service has opened the write end, nobody else can connect, and a pipe of
// the same name made by someone else fails the creation instead of being used.
// The default security lets only the administrators and the service's own
// account write to it. Both ends start non-inheritable; only the core's end is
// then opened up, and the handle list below keeps even that from any other child.
Result<ErrorPipe> make_error_pipe() {
    constexpr DWORD kBufferSize = 64 * 1024;
    for (int attempt = 0;; ++attempt) {
        const std::wstring name = unique_pipe_name();
        NativeHandle read_end(
            CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                             kBufferSize, 0, nullptr));
        if (!read_end) {
            const OsError error = last_os_error();
            if ((error.code == ERROR_ACCESS_DENIED || error.code == ERROR_PIPE_BUSY) && attempt < 3) continue;
            return error;
        }
        NativeHandle write_end(
            CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!write_end) return last_os_error();
        if (!SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            return last_os_error();
        }
        return ErrorPipe{std::move(read_end), std::move(write_end)};
    }
}

}  // namespace

CoreProcess CoreProcess::adopt(NativeHandle process) {
    CoreProcess core;
    core.process_ = std::move(process);
    core.adopted_ = true;
    return core;
}

void CoreProcess::terminate_and_wait() {
    if (!process_) return;
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
    DWORD exit_code = 0;
    GetExitCodeProcess(process_.get(), &exit_code);
}

bool CoreProcess::has_ended(std::chrono::milliseconds grace) const {
    return process_ && WaitForSingleObject(process_.get(), static_cast<DWORD>(grace.count())) == WAIT_OBJECT_0;
}

NativeHandle CoreProcess::release() {
    thread_.reset();
    process_id_ = 0;
    adopted_ = false;
    return std::move(process_);
}

boost::system::result<SpawnedCore, SpawnError> spawn_core(const ExecutableFile& image, std::string_view path,
                                                          std::string_view arg) {
    auto application = win32::to_utf16(path);
    auto command_line = win32::to_utf16(windows_command_line(path, arg));
    if (!application || !command_line) return os_spawn_error(OsError{ERROR_INVALID_NAME});

    auto error_pipe = make_error_pipe();
    if (!error_pipe) return os_spawn_error(error_pipe.error());
    NativeHandle error_read = std::move(error_pipe->read_end);
    NativeHandle error_write = std::move(error_pipe->write_end);

    auto input = inheritable_standard_handle(STD_INPUT_HANDLE, GENERIC_READ);
    if (!input) return os_spawn_error(input.error());
    auto output = inheritable_standard_handle(STD_OUTPUT_HANDLE, GENERIC_WRITE);
    if (!output) return os_spawn_error(output.error());

    std::array<HANDLE, 3> inherited{input->get(), output->get(), error_write.get()};
    InheritedHandleList handle_list(inherited);
    if (auto built = handle_list.build(); !built) return os_spawn_error(built.error());

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input->get();
    startup.StartupInfo.hStdOutput = output->get();
    startup.StartupInfo.hStdError = error_write.get();
    startup.lpAttributeList = handle_list.list();

    // Created suspended: it runs only once its image is known to be the hashed file.
    PROCESS_INFORMATION created{};
    const BOOL ok = CreateProcessW(application->c_str(), command_line->data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                                   nullptr, nullptr, &startup.StartupInfo, &created);
    const OsError create_error = last_os_error();
    // The core holds its own copies now; the service keeps only the read end.
    error_write.reset();
    input->reset();
    output->reset();
    if (!ok) return os_spawn_error(create_error);

    NativeHandle process(created.hProcess);
    NativeHandle thread(created.hThread);
    if (!runs_image(process.get(), image)) {
        end_process(process.get());
        return SpawnError{SpawnError::Kind::image_mismatch, OsError{}};
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const OsError resume_error = last_os_error();
        end_process(process.get());
        return os_spawn_error(resume_error);
    }
    return SpawnedCore{CoreProcess(std::move(process), std::move(thread), static_cast<int>(created.dwProcessId)),
                       PipeReadEnd(std::move(error_read))};
}

}  // namespace quorvex::platform

namespace quorvex::platform {

// Filled in with the service's job object.
std::vector<NativeHandle> find_left_over_cores() { return {}; }

bool is_same_process(const NativeHandle& first, const NativeHandle& second) {
    const DWORD id = GetProcessId(first.get());
    return id != 0 && id == GetProcessId(second.get());
}

}  // namespace quorvex::platform
