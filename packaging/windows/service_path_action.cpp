// The custom actions of the Windows installer (quorvex-helper.wxs), run right after
// InstallServices. QuoteServicePath sets the service's image path to its
// executable's path in double quotes: the image path InstallServices writes is the
// key file's path as it is (Wine's never quoted), and an unquoted path with blanks
// lets the control manager try C:\Program.exe first. SetServiceRecovery gives the
// service its recovery actions, which the package's tables cannot (wixl knows no
// ServiceConfig).
// <windows.h> first, in a block of its own: the MSI headers build on its types.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <iterator>
#include <string>
#include <string_view>

namespace {

// Chromium's ScopedHandle in small: a control manager handle closed on every path.
class ScopedServiceHandle {
public:
    explicit ScopedServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ScopedServiceHandle(const ScopedServiceHandle&) = delete;
    ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;
    ~ScopedServiceHandle() {
        if (handle_ != nullptr) CloseServiceHandle(handle_);
    }
    SC_HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    SC_HANDLE handle_;
};

// A line in the installer's log (msiexec /l*v), so that a failed install says why.
void log_line(MSIHANDLE install, const std::wstring& text) {
    MSIHANDLE record = MsiCreateRecord(0);
    if (record == 0) return;
    MsiRecordSetStringW(record, 0, text.c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    MsiCloseHandle(record);
}

UINT fail(MSIHANDLE install, std::wstring_view action, std::wstring_view what, DWORD error) {
    log_line(install, std::wstring(action) + L": " + std::wstring(what) + L" failed, error " + std::to_wstring(error));
    return ERROR_INSTALL_FAILURE;
}

// A deferred action sees only CustomActionData, which the immediate action before
// it sets.
bool read_action_data(MSIHANDLE install, std::wstring& data) {
    DWORD length = 0;
    wchar_t empty[1] = L"";
    if (MsiGetPropertyW(install, L"CustomActionData", empty, &length) != ERROR_MORE_DATA) {
        return false;
    }
    data.assign(length + 1, L'\0');
    length = static_cast<DWORD>(data.size());
    if (MsiGetPropertyW(install, L"CustomActionData", data.data(), &length) != ERROR_SUCCESS) {
        return false;
    }
    data.resize(length);
    return !data.empty();
}

// QuoteServicePath's data: "<service name>|<full path of the executable>". '|'
// occurs in neither.
bool read_service_and_path(MSIHANDLE install, std::wstring& service, std::wstring& path) {
    std::wstring data;
    if (!read_action_data(install, data)) return false;
    const auto bar = data.find(L'|');
    if (bar == std::wstring::npos || bar == 0 || bar + 1 == data.size()) return false;
    service = data.substr(0, bar);
    path = data.substr(bar + 1);
    return true;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall QuoteServicePath(MSIHANDLE install) {
    constexpr std::wstring_view kAction = L"QuoteServicePath";
    std::wstring service;
    std::wstring path;
    if (!read_service_and_path(install, service, path)) {
        return fail(install, kAction, L"reading CustomActionData", ERROR_INVALID_DATA);
    }
    const ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return fail(install, kAction, L"OpenSCManager", GetLastError());
    const ScopedServiceHandle handle(OpenServiceW(manager.get(), service.c_str(), SERVICE_CHANGE_CONFIG));
    if (!handle) return fail(install, kAction, L"OpenService", GetLastError());
    const std::wstring quoted = L"\"" + path + L"\"";
    if (!ChangeServiceConfigW(handle.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, quoted.c_str(),
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        return fail(install, kAction, L"ChangeServiceConfig", GetLastError());
    }
    log_line(install, L"QuoteServicePath: image path of " + service + L" set to " + quoted);
    return ERROR_SUCCESS;
}

// Restarts the service after it fails, as a unit with Restart=on-failure is: one
// second after the first failure, five after the second, thirty after each
// further one; a day without failure counts from the first again. The manager
// calls it a failure when the process ends without reporting SERVICE_STOPPED (a
// crash, or ended from outside), and, with the flag set below, also when it
// reports SERVICE_STOPPED with a non-zero exit code, as the service does when it
// cannot serve (the port taken, the listener broken). A Stop is no failure: the
// service stays stopped. CustomActionData: the service's name.
extern "C" __declspec(dllexport) UINT __stdcall SetServiceRecovery(MSIHANDLE install) {
    constexpr std::wstring_view kAction = L"SetServiceRecovery";
    std::wstring service;
    if (!read_action_data(install, service)) {
        return fail(install, kAction, L"reading CustomActionData", ERROR_INVALID_DATA);
    }
    const ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return fail(install, kAction, L"OpenSCManager", GetLastError());
    // Restart actions need SERVICE_START beside SERVICE_CHANGE_CONFIG.
    const ScopedServiceHandle handle(
        OpenServiceW(manager.get(), service.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START));
    if (!handle) return fail(install, kAction, L"OpenService", GetLastError());

    SC_ACTION restarts[] = {
        {SC_ACTION_RESTART, 1000},
        {SC_ACTION_RESTART, 5000},
        {SC_ACTION_RESTART, 30000},
    };
    SERVICE_FAILURE_ACTIONSW actions{};
    actions.dwResetPeriod = 24 * 60 * 60;  // seconds
    actions.cActions = static_cast<DWORD>(std::size(restarts));
    actions.lpsaActions = restarts;
    if (!ChangeServiceConfig2W(handle.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) {
        return fail(install, kAction, L"ChangeServiceConfig2 (failure actions)", GetLastError());
    }
    log_line(install, L"SetServiceRecovery: " + service +
                          L" restarts 1 s, 5 s and 30 s after a failure; the count starts again after a day");

    // Without the flag only a crash counts. Its absence leaves the restart after
    // a crash in place, so the install goes on without it, and says so.
    SERVICE_FAILURE_ACTIONS_FLAG on_non_crash{TRUE};
    if (ChangeServiceConfig2W(handle.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_non_crash)) {
        log_line(install, L"SetServiceRecovery: a stop with a non-zero exit code counts as a failure");
    } else {
        log_line(install, L"SetServiceRecovery: ChangeServiceConfig2 (failure actions flag) failed, error " +
                              std::to_wstring(GetLastError()) + L": only a crash counts as a failure");
    }
    return ERROR_SUCCESS;
}
