#include "service_host.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "auth_core.h"
#include "pipe_server.h"

namespace kiv {

SERVICE_STATUS_HANDLE g_serviceHandle = nullptr;
SERVICE_STATUS g_serviceStatus{};

namespace {

// The control handlers run on other threads than the one that closes the event; this
// keeps a signal from landing on a handle that has just been closed (or reused).
std::mutex g_stopEventMutex;
// The dispatcher thread and the service thread both report status.
std::mutex g_statusMutex;

struct StatusShape {
    DWORD state;
    DWORD controls_accepted;
    DWORD wait_hint_ms;
};

constexpr StatusShape kStatusShapes[] = {
    {SERVICE_START_PENDING, 0, 5000},
    {SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0},
    {SERVICE_STOP_PENDING, 0, 5000},
    {SERVICE_STOPPED, 0, 0},
};

void report_status(DWORD state, DWORD exit_code = NO_ERROR) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    if (!g_serviceHandle) return;
    g_serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_serviceStatus.dwCurrentState = state;
    g_serviceStatus.dwControlsAccepted = 0;
    g_serviceStatus.dwWaitHint = 0;
    for (const StatusShape& shape : kStatusShapes) {
        if (shape.state != state) continue;
        g_serviceStatus.dwControlsAccepted = shape.controls_accepted;
        g_serviceStatus.dwWaitHint = shape.wait_hint_ms;
    }
    g_serviceStatus.dwWin32ExitCode = exit_code;
    g_serviceStatus.dwServiceSpecificExitCode = 0;
    g_serviceStatus.dwCheckPoint = 0;
    ::SetServiceStatus(g_serviceHandle, &g_serviceStatus);
}

}  // namespace

DWORD create_stop_event() {
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) return ::GetLastError();
    std::lock_guard<std::mutex> lock(g_stopEventMutex);
    g_stopEvent = event;
    return NO_ERROR;
}

void signal_stop() {
    std::lock_guard<std::mutex> lock(g_stopEventMutex);
    if (g_stopEvent) ::SetEvent(g_stopEvent);
}

void close_stop_event() {
    std::lock_guard<std::mutex> lock(g_stopEventMutex);
    if (g_stopEvent) ::CloseHandle(g_stopEvent);
    g_stopEvent = nullptr;
}

DWORD WINAPI service_control(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        report_status(SERVICE_STOP_PENDING);
        signal_stop();
    }
    return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR*) {
    g_serviceHandle = ::RegisterServiceCtrlHandlerExW(kServiceName, service_control, nullptr);
    if (!g_serviceHandle) return;
    report_status(SERVICE_START_PENDING);
    const DWORD event_error = create_stop_event();
    if (event_error != NO_ERROR) {
        report_status(SERVICE_STOPPED, event_error);
        return;
    }
    report_status(SERVICE_RUNNING);
    run_pipe_server(std::make_shared<AuthCore>());
    close_stop_event();
    report_status(SERVICE_STOPPED);
}

int run_service_dispatcher() {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), service_main}, {nullptr, nullptr}};
    if (::StartServiceCtrlDispatcherW(table)) return 0;
    const DWORD error = ::GetLastError();
    std::fwprintf(stderr, L"KivRdpAuthService must run under SCM or with --console (error=%lu).\n", error);
    return error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT ? 2 : static_cast<int>(error);
}

BOOL WINAPI console_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    std::lock_guard<std::mutex> lock(g_stopEventMutex);
    if (!g_stopEvent) return FALSE;
    ::SetEvent(g_stopEvent);
    return TRUE;
}

int run_console() {
    if (create_stop_event() != NO_ERROR) return 2;
    ::SetConsoleCtrlHandler(console_control, TRUE);
    auto core = std::make_shared<AuthCore>();
    std::fputs("KIV-RDP native auth service is running in console mode. Press Ctrl+C to stop.\n", stdout);
    std::fflush(stdout);
    run_pipe_server(std::move(core));
    close_stop_event();
    return 0;
}

}  // namespace kiv
