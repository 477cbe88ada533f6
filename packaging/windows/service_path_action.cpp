// A custom action of the Windows installer (quorvex-helper.wxs), run right after
// InstallServices: it sets the service's image path to its executable's path in
// double quotes. The image path InstallServices writes is the key file's path as it
// is (Wine's never quoted), and an unquoted path with blanks lets the control
// manager try C:\Program.exe first.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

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

UINT fail(MSIHANDLE install, std::wstring_view what, DWORD error) {
    log_line(install, L"QuoteServicePath: " + std::wstring(what) + L" failed, error " +
                          std::to_wstring(error));
    return ERROR_INSTALL_FAILURE;
}

// A deferred action sees only CustomActionData, set by the immediate action before
// it: "<service name>|<full path of the executable>". '|' occurs in neither.
bool read_action_data(MSIHANDLE install, std::wstring& service, std::wstring& path) {
    DWORD length = 0;
    wchar_t empty[1] = L"";
    if (MsiGetPropertyW(install, L"CustomActionData", empty, &length) != ERROR_MORE_DATA) {
        return false;
    }
    std::wstring data(length + 1, L'\0');
    length = static_cast<DWORD>(data.size());
    if (MsiGetPropertyW(install, L"CustomActionData", data.data(), &length) != ERROR_SUCCESS) {
        return false;
    }
    data.resize(length);
    const auto bar = data.find(L'|');
    if (bar == std::wstring::npos || bar == 0 || bar + 1 == data.size()) return false;
    service = data.substr(0, bar);
    path = data.substr(bar + 1);
    return true;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall QuoteServicePath(MSIHANDLE install) {
    std::wstring service;
    std::wstring path;
    if (!read_action_data(install, service, path)) {
        return fail(install, L"reading CustomActionData", ERROR_INVALID_DATA);
    }
    const ScopedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return fail(install, L"OpenSCManager", GetLastError());
    const ScopedServiceHandle handle(OpenServiceW(manager.get(), service.c_str(), SERVICE_CHANGE_CONFIG));
    if (!handle) return fail(install, L"OpenService", GetLastError());
    const std::wstring quoted = L"\"" + path + L"\"";
    if (!ChangeServiceConfigW(handle.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              quoted.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
        return fail(install, L"ChangeServiceConfig", GetLastError());
    }
    log_line(install, L"QuoteServicePath: image path of " + service + L" set to " + quoted);
    return ERROR_SUCCESS;
}
