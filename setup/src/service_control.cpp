// The service control manager side of the setup program: the service definition,
// replacing, starting and stopping it.
#include <windows.h>

#include <optional>
#include <vector>

#include "kiv/win_handle.h"
#include "kiv/wine.h"
#include "setup.h"
#include "setup_internal.h"

namespace kiv::setup {
namespace {

constexpr DWORD kPollMs = 100;
constexpr int kDeleteStopPolls = 50;    // about 5 s before the service is deleted anyway
constexpr int kUpgradeStopPolls = 300;  // about 30 s before an upgrade gives up
DWORD g_processExitWaitMs = 30000;
// Where the service control manager keeps the definition (its start type among it).
const std::wstring kServiceKey = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + kServiceName;
constexpr wchar_t kServiceDescription[] =
    L"Decides who needs a second factor at Windows sign-in and checks the one-time codes of the KivRdp logon tile.";

// The service's state (SERVICE_RUNNING, SERVICE_STOPPED, ...); nothing when the query fails.
std::optional<DWORD> current_state(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &needed)) {
        return std::nullopt;
    }
    return status.dwCurrentState;
}

// Polls until the service reports stopped; false when the query fails or time runs out.
bool wait_until_stopped(SC_HANDLE service, int polls) {
    // The state is read before the first sleep, so a service already stopped costs no wait. A
    // failed query ends the wait at once instead of being retried. With 300 polls of 100 ms the
    // limit is about 30 s, plus the time the queries take.
    for (int poll = 0; poll < polls; ++poll) {
        const std::optional<DWORD> state = current_state(service);
        if (!state) return false;
        if (*state == SERVICE_STOPPED) return true;
        ::Sleep(kPollMs);
    }
    return false;
}

std::wstring with_error(const wchar_t* text, DWORD code) { return text + std::to_wstring(code); }

// A service marked for deletion has a text of its own: what the administrator can do about it.
std::wstring service_error(const wchar_t* text, DWORD code) {
    return code == ERROR_SERVICE_MARKED_FOR_DELETE ? marked_for_delete_text() : with_error(text, code);
}

// Failure actions with the restart actions allowed for failures that end without a crash.
// Wine's service control manager knows neither level; there only, that answer is no failure.
bool set_failure_actions(SC_HANDLE service, std::wstring& error) {
    SC_ACTION actions[3];
    // The delay of an action is in milliseconds, so 5000 is 5 s, while dwResetPeriod below is in
    // seconds, so 86400 is one day.
    for (SC_ACTION& action : actions) action = SC_ACTION{SC_ACTION_RESTART, 5000};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 86400;
    failure.cActions = 3;
    // Only the pointer is stored, so the array must live until ChangeServiceConfig2W has returned.
    failure.lpsaActions = actions;
    // Without this flag the actions apply only when the process dies without reporting that it
    // stopped; with it they also cover a stop reported with an error exit code.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    const bool wine = kiv::running_under_wine();
    // Reads the last error of the call that has just failed, so it must run before any other
    // Windows call. It leaves the code unchanged, and the error text can read it again.
    auto not_known_here = [wine] {
        const DWORD code = ::GetLastError();
        return wine && (code == ERROR_INVALID_LEVEL || code == ERROR_CALL_NOT_IMPLEMENTED);
    };
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) && !not_known_here()) {
        error = with_error(L"cannot set the native service's failure actions, error=", ::GetLastError());
        return false;
    }
    if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) && !not_known_here()) {
        error = with_error(L"cannot set the native service's failure actions, error=", ::GetLastError());
        return false;
    }
    return true;
}

}  // namespace

void stop_delete_service() {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return;
    UniqueServiceHandle service(
        ::OpenServiceW(manager.get(), kServiceName, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) return;
    SERVICE_STATUS status{};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    wait_until_stopped(service.get(), kDeleteStopPolls);
    if (::DeleteService(service.get())) change_made(L"service deleted");
}

std::wstring marked_for_delete_text() {
    return L"the native service is marked for deletion (a program such as the Services console still holds it); "
           L"close it and run the installer again, error=" +
           std::to_wstring(ERROR_SERVICE_MARKED_FOR_DELETE);
}

bool set_service_failure_actions(std::wstring& error) {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueServiceHandle service;
    // SERVICE_START as well: restart failure actions may be set only through such a handle.
    if (manager) service.reset(::OpenServiceW(manager.get(), kServiceName, SERVICE_CHANGE_CONFIG | SERVICE_START));
    // One test covers both failures: without a manager the service is never opened, so the last
    // error belongs to whichever open failed.
    if (!service) {
        error = with_error(L"cannot open native service, error=", ::GetLastError());
        return false;
    }
    return set_failure_actions(service.get(), error);
}

bool configure_start_service(const std::wstring& service_program, DWORD start_type, std::wstring& error) {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        error = L"cannot open Service Control Manager";
        return false;
    }
    const std::wstring binary_path = L"\"" + service_program + L"\"";
    // SERVICE_START as well: restart failure actions may be set only through such a handle.
    constexpr DWORD kAccess = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG;
    UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName, kAccess));
    if (service) {
        // Updated in place: deleting and re-creating it fails while anyone holds a handle.
        if (!::ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, start_type, SERVICE_ERROR_NORMAL,
                                    binary_path.c_str(), nullptr, nullptr, nullptr, L"LocalSystem", L"",
                                    kServiceDisplayName)) {
            error = service_error(L"cannot update native service, error=", ::GetLastError());
            return false;
        }
        flush_machine_key(kServiceKey);
        change_made(L"service defined");
    } else {
        const DWORD code = ::GetLastError();
        if (code != ERROR_SERVICE_DOES_NOT_EXIST) {
            error = service_error(L"cannot open native service, error=", code);
            return false;
        }
        service.reset(::CreateServiceW(manager.get(), kServiceName, kServiceDisplayName, kAccess,
                                       SERVICE_WIN32_OWN_PROCESS, start_type, SERVICE_ERROR_NORMAL, binary_path.c_str(),
                                       nullptr, nullptr, nullptr, L"LocalSystem", nullptr));
        if (!service) {
            error = service_error(L"cannot create native service, error=", ::GetLastError());
            return false;
        }
        flush_machine_key(kServiceKey);
        change_made(L"service created");
    }
    std::wstring description_text = kServiceDescription;
    SERVICE_DESCRIPTIONW description{description_text.data()};
    if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description)) {
        error = with_error(L"cannot set the native service's description, error=", ::GetLastError());
        return false;
    }
    if (!set_failure_actions(service.get(), error)) return false;
    if (!::StartServiceW(service.get(), 0, nullptr) && ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        error = service_error(L"cannot start native service, error=", ::GetLastError());
        return false;
    }
    return true;
}

bool set_service_start_type(DWORD start_type, std::wstring& error) {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueServiceHandle service;
    if (manager) service.reset(::OpenServiceW(manager.get(), kServiceName, SERVICE_CHANGE_CONFIG));
    if (!service) {
        error = service_error(L"cannot open native service, error=", ::GetLastError());
        return false;
    }
    if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, start_type, SERVICE_NO_CHANGE, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr)) {
        error = service_error(L"cannot change how the native service starts, error=", ::GetLastError());
        return false;
    }
    flush_machine_key(kServiceKey);
    change_made(L"service start type " + std::to_wstring(start_type));
    return true;
}

bool hold_service_start(std::wstring& error) {
    const ServiceFacts facts = query_service();
    if (!facts.exists || !starts_by_itself(facts.start_type)) return true;
    if (set_service_start_type(SERVICE_DEMAND_START, error)) return true;
    // Windows deletes a service marked for deletion at the restart, before it could start;
    // whether the run can go on is for the service's definition to say, later.
    return error == marked_for_delete_text();
}

bool stop_running_service(bool& was_running, std::wstring& error) {
    was_running = false;
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return true;  // nothing installed that could hold the programs
    UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) return true;
    const std::optional<DWORD> state = current_state(service.get());
    if (!state || *state == SERVICE_STOPPED) return true;
    was_running = true;
    SERVICE_STATUS control{};
    if (*state != SERVICE_STOP_PENDING && !::ControlService(service.get(), SERVICE_CONTROL_STOP, &control) &&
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

bool stop_service_process(std::wstring& error) {
    const DWORD pid = query_service().process_id;
    bool was_running = false;
    if (!stop_running_service(was_running, error)) return false;
    if (pid == 0) return true;
    // A service reports stopped before its process has gone; until it has, the program
    // stays in use and a health check could still reach the old process.
    UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process) return true;  // gone already
    if (::WaitForSingleObject(process.get(), g_processExitWaitMs) != WAIT_OBJECT_0) {
        error = L"the earlier service program (process " + std::to_wstring(pid) + L") did not exit";
        return false;
    }
    return true;
}

bool start_existing_service() {
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return false;
    UniqueServiceHandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_START));
    if (!service) return false;
    // Starts the definition as it stands, so SERVICE_START is the only right asked for; a service
    // already running counts as started.
    return ::StartServiceW(service.get(), 0, nullptr) || ::GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
}

ServiceFacts query_service() {
    ServiceFacts facts;
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return facts;
    UniqueServiceHandle service(
        ::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!service) {
        facts.marked_for_delete = ::GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
        return facts;
    }
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    if (!::QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                               static_cast<DWORD>(buffer.size()), &needed)) {
        return facts;
    }
    facts.exists = true;
    facts.start_type = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data())->dwStartType;
    std::wstring program = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data())->lpBinaryPathName;
    if (program.size() >= 2 && program.front() == L'"') program = program.substr(1, program.find(L'"', 1) - 1);
    facts.program = program;
    SERVICE_STATUS_PROCESS status{};
    if (::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                               &needed)) {
        facts.running = status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING;
        facts.process_id = status.dwProcessId;
    }
    return facts;
}

TestOnlyScopedProcessExitWait::TestOnlyScopedProcessExitWait(DWORD wait_ms)
    : ScopedOverride(g_processExitWaitMs, wait_ms) {}

}  // namespace kiv::setup
