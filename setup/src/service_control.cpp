// The service control manager side of the setup program: the service definition,
// replacing, starting and stopping it.
#include <windows.h>

#include "kiv/win_handle.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

constexpr DWORD kPollMs = 100;
constexpr int kDeleteStopPolls = 50;     // about 5 s before the service is deleted anyway
constexpr int kUpgradeStopPolls = 300;   // about 30 s before an upgrade gives up

// Polls until the service reports stopped; false when the query fails or time runs out.
bool wait_until_stopped(SC_HANDLE service, int polls) {
    for (int poll = 0; poll < polls; ++poll) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                    &needed)) {
            return false;
        }
        if (status.dwCurrentState == SERVICE_STOPPED) return true;
        ::Sleep(kPollMs);
    }
    return false;
}

std::wstring with_error(const wchar_t* text, DWORD code) { return text + std::to_wstring(code); }

bool apply_failure_actions(SC_HANDLE service) {
    SC_ACTION actions[3];
    for (SC_ACTION& action : actions) action = SC_ACTION{SC_ACTION_RESTART, 5000};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 86400;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    return ::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) != FALSE;
}

}  // namespace

void stop_delete_service() {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return;
    UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) return;
    SERVICE_STATUS status{};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    wait_until_stopped(service.get(), kDeleteStopPolls);
    ::DeleteService(service.get());
}

bool set_service_failure_actions(std::wstring& error) {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueServiceHandle service;
    if (manager) service.reset(::OpenServiceW(manager.get(), kServiceName, SERVICE_CHANGE_CONFIG | SERVICE_START));
    if (!service) {
        error = with_error(L"cannot open native service, error=", ::GetLastError());
        return false;
    }
    if (!apply_failure_actions(service.get())) {
        error = with_error(L"cannot set the service's failure actions, error=", ::GetLastError());
        return false;
    }
    return true;
}

bool create_start_service(const std::wstring& service_program, std::wstring& error) {
    stop_delete_service();
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        error = L"cannot open Service Control Manager";
        return false;
    }
    const std::wstring binary_path = L"\"" + service_program + L"\"";
    UniqueServiceHandle service(::CreateServiceW(manager.get(), kServiceName, kServiceDisplayName, SERVICE_ALL_ACCESS,
                                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                                 binary_path.c_str(), nullptr, nullptr, nullptr, L"LocalSystem",
                                                 nullptr));
    if (!service) {
        error = with_error(L"cannot create native service, error=", ::GetLastError());
        return false;
    }
    apply_failure_actions(service.get());
    if (!::StartServiceW(service.get(), 0, nullptr)) {
        error = with_error(L"cannot start native service, error=", ::GetLastError());
        return false;
    }
    return true;
}

bool stop_running_service(bool& was_running, std::wstring& error) {
    was_running = false;
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return true;  // nothing installed that could hold the programs
    UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) return true;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed) ||
        status.dwCurrentState == SERVICE_STOPPED) {
        return true;
    }
    was_running = true;
    SERVICE_STATUS control{};
    if (status.dwCurrentState != SERVICE_STOP_PENDING &&
        !::ControlService(service.get(), SERVICE_CONTROL_STOP, &control) &&
        ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        error = with_error(L"cannot stop the running native service, error=", ::GetLastError());
        return false;
    }
    if (!wait_until_stopped(service.get(), kUpgradeStopPolls)) {
        error = L"the running native service did not stop";
        return false;
    }
    return true;
}

bool start_existing_service() {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return false;
    UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_START));
    if (!service) return false;
    return ::StartServiceW(service.get(), 0, nullptr) || ::GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
}

}  // namespace kiv::setup
