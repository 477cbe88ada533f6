#include "platform/core_process.hpp"
#include "platform/left_over_core.hpp"

#include <windows.h>

#include <aclapi.h>  // after windows.h, which these need
#include <bcrypt.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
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

// The attribute list of a core's creation: the only handles it may inherit, and
// the job it is born in.
class CreationAttributes {
public:
    CreationAttributes(std::span<HANDLE> handles, HANDLE job) : handles_(handles), job_(job) {}
    CreationAttributes(const CreationAttributes&) = delete;
    CreationAttributes& operator=(const CreationAttributes&) = delete;
    ~CreationAttributes() {
        if (initialized_) DeleteProcThreadAttributeList(list());
    }

    Result<void> build() {
        constexpr DWORD kCount = 2;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, kCount, 0, &size);
        storage_.resize(size);
        if (!InitializeProcThreadAttributeList(list(), kCount, 0, &size)) return last_os_error();
        initialized_ = true;
        if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size_bytes(), nullptr, nullptr) ||
            !UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof job_, nullptr,
                                       nullptr)) {
            return last_os_error();
        }
        return {};
    }

    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

private:
    // Both must outlive the list: the system reads them at creation.
    std::span<HANDLE> handles_;
    HANDLE job_;
    std::vector<std::byte> storage_;
    bool initialized_ = false;
};

// The job every core is born in, and only the cores: the next instance of the
// service finds a core that outlived a killed or crashed one there, without
// having to remember anything. Whatever a core starts leaves the job at once
// (silent breakaway): its descendants, and also the processes the system starts
// on its behalf (Wine starts its desktop process, explorer.exe, from the first
// process that needs one), which would otherwise be in the job with no parent
// there, indistinguishable from a core, and would be adopted, or ended, in its
// place. Nothing needs the descendants in the job: a stop ends the core alone.
//
// Why no ordinary user can plant a job of this name first: outside session 0,
// creating an object in the Global namespace takes SeCreateGlobalPrivilege,
// which Administrators and services hold and ordinary users lack. Services of
// lesser accounts (LocalService, NetworkService, virtual accounts) hold it, so
// the name alone is not trusted: an object found under it counts only if its
// owner is LocalSystem or Administrators, who control this service anyway (the
// owner of an object may always rewrite its DACL, so the owner is who controls
// it). A job of anyone else makes starts fail and is
// never searched for cores: a squatter can keep cores from starting, as it
// could by holding the port, but can neither make the service end a process of
// its choosing nor let a core escape a stop. Another name instead would be one
// the next instance cannot know.
constexpr const wchar_t* kCoreJobName = L"Global\\QuorvexHelperService.Core";

// The job's security when this service creates it: owned by Administrators (a
// group LocalSystem may name as owner, and one the trust check accepts), all
// access for LocalSystem and Administrators, nothing for anyone else, and no
// entry inherited from the namespace ("P"). No kill-on-close limit is ever set:
// a core outlives the service by design.
constexpr const wchar_t* kCoreJobSecurity = L"O:BAG:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)";

struct LocalMemoryFree {
    void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalMemoryFree>;

// Whether LocalSystem or Administrators own the job: only they could have made
// it. The handle needs READ_CONTROL.
bool owned_by_system_or_administrators(HANDLE job) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(job, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const LocalMemory held(descriptor);
    return owner != nullptr &&
           (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

// The cores' job for a start: created, or the one an earlier instance created.
// A name held by anything this service cannot trust fails the start with
// ERROR_ALREADY_EXISTS; one held by an object of another type fails it with the
// system's ERROR_INVALID_HANDLE.
Result<NativeHandle> open_or_create_core_job() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kCoreJobSecurity, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        return last_os_error();
    }
    const LocalMemory held(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    NativeHandle job(CreateJobObjectW(&attributes, kCoreJobName));
    if (!job) return last_os_error();
    if (!owned_by_system_or_administrators(job.get())) return OsError{ERROR_ALREADY_EXISTS};
    // Every time, not only on creation: the job may be an earlier instance's.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return last_os_error();
    }
    return job;
}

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

void CoreProcess::terminate_and_wait() {
    if (!process_) return;
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), INFINITE);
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

struct CoreLaunch::Resources {
    std::wstring application;
    std::wstring command_line;
    NativeHandle job;
    NativeHandle error_read;
    NativeHandle error_write;
    NativeHandle input;
    NativeHandle output;
    // Read by the system at creation, through the attribute list: both stay in
    // place, since the resources never move.
    std::array<HANDLE, 3> inherited{};
    std::optional<CreationAttributes> creation;
};

CoreLaunch::CoreLaunch(std::unique_ptr<Resources> resources) : resources_(std::move(resources)) {}
CoreLaunch::CoreLaunch(CoreLaunch&&) noexcept = default;
CoreLaunch& CoreLaunch::operator=(CoreLaunch&&) noexcept = default;
CoreLaunch::~CoreLaunch() = default;

boost::system::result<CoreLaunch, SpawnError> prepare_core(const ExecutableFile& /*image*/, std::string_view path,
                                                           std::string_view arg) {
    auto application = win32::to_utf16(path);
    auto command_line = win32::to_utf16(windows_command_line(path, arg));
    if (!application || !command_line) return os_spawn_error(OsError{ERROR_INVALID_NAME});
    auto resources = std::make_unique<CoreLaunch::Resources>();
    resources->application = std::move(*application);
    resources->command_line = std::move(*command_line);

    auto job = open_or_create_core_job();
    if (!job) return os_spawn_error(job.error());
    resources->job = std::move(*job);

    auto error_pipe = make_error_pipe();
    if (!error_pipe) return os_spawn_error(error_pipe.error());
    resources->error_read = std::move(error_pipe->read_end);
    resources->error_write = std::move(error_pipe->write_end);

    auto input = inheritable_standard_handle(STD_INPUT_HANDLE, GENERIC_READ);
    if (!input) return os_spawn_error(input.error());
    resources->input = std::move(*input);
    auto output = inheritable_standard_handle(STD_OUTPUT_HANDLE, GENERIC_WRITE);
    if (!output) return os_spawn_error(output.error());
    resources->output = std::move(*output);

    resources->inherited = {resources->input.get(), resources->output.get(), resources->error_write.get()};
    // Born in the job rather than assigned to it later: there is no moment in
    // which the service could die leaving it where the next instance would not
    // look. (One that dies before the resume leaves a suspended core, which the
    // next instance adopts and ends like any other.)
    resources->creation.emplace(resources->inherited, resources->job.get());
    if (auto built = resources->creation->build(); !built) return os_spawn_error(built.error());
    return CoreLaunch(std::move(resources));
}

boost::system::result<SpawnedCore, SpawnError> spawn_core(CoreLaunch launch, const ExecutableFile& image) {
    CoreLaunch::Resources& resources = launch.resources();
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = resources.input.get();
    startup.StartupInfo.hStdOutput = resources.output.get();
    startup.StartupInfo.hStdError = resources.error_write.get();
    startup.lpAttributeList = resources.creation->list();

    // Created suspended: it runs only once its image is known to be the hashed file.
    PROCESS_INFORMATION created{};
    const BOOL ok = CreateProcessW(resources.application.c_str(), resources.command_line.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED,
                                   nullptr, nullptr, &startup.StartupInfo, &created);
    const OsError create_error = last_os_error();
    // The core holds its own copies now; the service keeps only the read end.
    resources.error_write.reset();
    resources.input.reset();
    resources.output.reset();
    if (!ok) return os_spawn_error(create_error);

    NativeHandle process(created.hProcess);
    NativeHandle thread(created.hThread);
    if (!runs_image(process.get(), image)) {
        end_process(process.get());
        return SpawnError{SpawnError::Kind::image_mismatch, OsError{}};
    }
    // A job's name lasts only while someone holds a handle to it, even with
    // processes in it: the core holds one, so that the next instance still
    // finds the job by name once this one has gone. Nothing the core may do with
    // it: SYNCHRONIZE only, and not inheritable.
    HANDLE job_in_core = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), resources.job.get(), process.get(), &job_in_core, SYNCHRONIZE, FALSE,
                         0)) {
        const OsError duplicate_error = last_os_error();
        end_process(process.get());
        return os_spawn_error(duplicate_error);
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        const OsError resume_error = last_os_error();
        end_process(process.get());
        return os_spawn_error(resume_error);
    }
    return SpawnedCore{CoreProcess(std::move(process), std::move(thread), static_cast<int>(created.dwProcessId)),
                       std::move(resources.error_read)};
}

}  // namespace quorvex::platform

namespace quorvex::platform {

namespace {

// The ids of the processes in `job` (a handle with JOB_OBJECT_QUERY); empty if
// it cannot be read.
std::vector<DWORD> job_process_ids(HANDLE job) {
    std::vector<ULONG_PTR> storage(64);
    for (;;) {
        auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(storage.data());
        const auto bytes = static_cast<DWORD>(storage.size() * sizeof(ULONG_PTR));
        if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, bytes, nullptr)) {
            std::vector<DWORD> ids;
            for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
                ids.push_back(static_cast<DWORD>(list->ProcessIdList[i]));
            }
            return ids;
        }
        // Processes may join between two calls: ask again with room for more.
        if (GetLastError() != ERROR_MORE_DATA) return {};
        storage.resize(storage.size() + list->NumberOfAssignedProcesses + 16);
    }
}

std::uint64_t creation_time(HANDLE process) {
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return 0;
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace

// Every process in the job is a core (see kCoreJobName): all of them are
// returned, and the caller keeps one.
std::vector<NativeHandle> find_left_over_cores() {
    NativeHandle job(OpenJobObjectW(JOB_OBJECT_QUERY | READ_CONTROL, FALSE, kCoreJobName));
    if (!job || !owned_by_system_or_administrators(job.get())) return {};

    std::vector<LeftOverCore> members;
    for (const DWORD id : job_process_ids(job.get())) {
        // Full query rights, not just the limited ones that Windows asks of
        // IsProcessInJob: Wine asks for them. A core runs under the service's
        // own account, which holds them.
        NativeHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, id));
        if (!process) continue;
        // The id may have been reused between the listing and the opening; the
        // handle now holds it, and membership is checked on the handle.
        BOOL in_job = FALSE;
        if (!IsProcessInJob(process.get(), job.get(), &in_job) || !in_job) continue;
        if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) continue;  // ended: nothing to adopt
        const auto created = creation_time(process.get());
        members.push_back(LeftOverCore{.started = created, .process = std::move(process)});
    }
    return oldest_first(std::move(members));
}

// While both handles are open neither process id can be reused: equal ids name
// the same process.
bool is_same_process(const NativeHandle& first, const NativeHandle& second) {
    const DWORD id = GetProcessId(first.get());
    return id != 0 && id == GetProcessId(second.get());
}

}  // namespace quorvex::platform
