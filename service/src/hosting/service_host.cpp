/*
 * Runs the pipe server either under the service control manager or in a console, and turns its
 * outcome into exit codes. Both ways create the stop event first, then an AuthCore, and hand that
 * to serve(), which blocks until the server ends. Stop requests arrive on other threads: the two
 * control handlers signal the event, and the thread inside serve() then winds down and returns. In
 * service mode, progress is reported through one shared status record guarded by a mutex.
 */
#include "service_host.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "auth_core.h"
#include "filter_state.h"
#include "kiv/event_log.h"
#include "log.h"
#include "kiv/text.h"

namespace kiv {

namespace {

// Null until service_main registers its handler, and for the whole run in console mode;
// report_status does nothing while it is null.
SERVICE_STATUS_HANDLE g_serviceHandle = nullptr;
SERVICE_STATUS g_serviceStatus{};
// The dispatcher thread and the service thread both report status.
std::mutex g_statusMutex;

constexpr DWORD kPendingWaitHintMs = 5000;

struct StatusShape {
    DWORD state;
    DWORD controls_accepted;
    DWORD wait_hint_ms;
};

// Stop and shutdown are accepted in the running state alone, so neither is delivered while
// service_main is still setting up.
constexpr StatusShape kStatusShapes[] = {
    {SERVICE_START_PENDING, 0, kPendingWaitHintMs},
    {SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0},
    {SERVICE_STOP_PENDING, 0, kPendingWaitHintMs},
    {SERVICE_STOPPED, 0, 0},
};

// The check point rises with every report of a pending state, so the service control
// manager sees progress; settled states report 0.
void report_status(DWORD state, DWORD exit_code = NO_ERROR, DWORD specific_exit_code = 0) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    if (!g_serviceHandle) return;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // Must be worked out before dwCurrentState is overwritten below. The three start-pending
    // reports in service_main give check points 1, 2 and 3, running gives 0, and a following
    // stop-pending begins again at 1.
    const bool same_pending = pending && g_serviceStatus.dwCurrentState == state;
    g_serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_serviceStatus.dwCurrentState = state;
    g_serviceStatus.dwControlsAccepted = 0;
    g_serviceStatus.dwWaitHint = 0;
    for (const StatusShape& shape : kStatusShapes) {
        if (shape.state != state) continue;
        g_serviceStatus.dwControlsAccepted = shape.controls_accepted;
        g_serviceStatus.dwWaitHint = shape.wait_hint_ms;
    }
    // Windows reads the specific code only when the Win32 code is ERROR_SERVICE_SPECIFIC_ERROR, so
    // a nonzero specific code takes the place of exit_code.
    g_serviceStatus.dwWin32ExitCode = specific_exit_code != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : exit_code;
    g_serviceStatus.dwServiceSpecificExitCode = specific_exit_code;
    g_serviceStatus.dwCheckPoint = !pending ? 0 : same_pending ? g_serviceStatus.dwCheckPoint + 1 : 1;
    ::SetServiceStatus(g_serviceHandle, &g_serviceStatus);
}

// Runs the pipe server and says why it could not start, if it could not.
DWORD serve(std::shared_ptr<AuthCore> core, std::function<void()> on_listening) {
    PipeServerOptions options;
    options.on_listening = std::move(on_listening);
    // Comes before the run call because that call moves core away and then blocks until the server
    // ends.
    AuthCore::start_background_work(core);
    const DWORD code = pipe_server_exit_code(run_pipe_server(std::move(core), options));
    if (code != 0) {
        log_line("AuthService",
                 "pipe server cannot start; stopping with service-specific code " + std::to_string(code));
        report_event(KIV_EVENT_SERVICE_CANNOT_START, {std::to_wstring(code)});
    }
    return code;
}

// The source names this very program as its message file, so an installation moved or
// repaired by hand still shows readable events once the service has started.
void register_own_event_source() {
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // On truncation the function returns the buffer size, so a length equal to it means an
    // incomplete path, which must not be registered.
    if (length == 0 || length >= path.size()) return;
    path.resize(length);
    std::wstring error;
    if (!register_event_source(path, error))
        log_line("AuthService", "event source not registered: " + wide_to_utf8(error));
}

}  // namespace

DWORD pipe_server_exit_code(PipeServerResult result) {
    switch (result) {
        case PipeServerResult::AccessListFailed:
            return kExitPipeAccessList;
        case PipeServerResult::FirstInstanceFailed:
            return kExitPipeFirstInstance;
        case PipeServerResult::Stopped:
            break;
    }
    return 0;
}

DWORD WINAPI service_control(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        // Reported before the signal: the other way round, the service thread could report stopped
        // first and this call would then set the state back to pending.
        report_status(SERVICE_STOP_PENDING);
        signal_stop();
    }
    // Other controls, such as an interrogation, are acknowledged without changing anything.
    return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR*) {
    g_serviceHandle = ::RegisterServiceCtrlHandlerExW(kServiceName, service_control, nullptr);
    if (!g_serviceHandle) return;
    report_status(SERVICE_START_PENDING);
    register_own_event_source();
    DWORD specific = 0;
    {
        // The inner block destroys the stop event before the final stopped report, after which the
        // process may end at any moment.
        ScopedStopEvent stop;
        if (stop.error() != NO_ERROR) {
            report_status(SERVICE_STOPPED, stop.error());
            return;
        }
        report_status(SERVICE_START_PENDING);
        auto core = std::make_shared<AuthCore>();
        report_status(SERVICE_START_PENDING);
        // Running only once a client can open the pipe.
        specific = serve(std::move(core), [] {
            report_status(SERVICE_RUNNING);
            report_event(KIV_EVENT_SERVICE_STARTED, {});
            report_filter_state();
        });
    }
    // A nonzero code means serve() has already reported that the service cannot start, so no
    // stopped event follows it.
    if (specific == 0) report_event(KIV_EVENT_SERVICE_STOPPED, {});
    report_status(SERVICE_STOPPED, NO_ERROR, specific);
}

int run_service_dispatcher() {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceName), service_main}, {nullptr, nullptr}};
    if (::StartServiceCtrlDispatcherW(table)) return 0;
    const DWORD error = ::GetLastError();
    std::fwprintf(stderr, L"KivRdpAuthService must run under SCM or with --console (error=%lu).\n", error);
    // Exit code 2 stands for a start outside the service control manager; other failures return
    // the Windows error itself.
    return error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT ? 2 : static_cast<int>(error);
}

BOOL WINAPI console_control(DWORD event) {
    // FALSE passes the event on to the next handler, which also happens when the stop could not be
    // signalled.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    return signal_stop() ? TRUE : FALSE;
}

int run_console() {
    // Created before the handler is installed, so that an early Ctrl+C finds an event to signal.
    ScopedStopEvent stop;
    if (stop.error() != NO_ERROR) return 2;
    ::SetConsoleCtrlHandler(console_control, TRUE);
    auto core = std::make_shared<AuthCore>();
    std::fputs("KIV-RDP native auth service is running in console mode. Press Ctrl+C to stop.\n", stdout);
    std::fflush(stdout);
    // There is no status to report here, hence no listening callback. Specific codes 1 and 2 both
    // become exit code 3.
    return serve(std::move(core), nullptr) == 0 ? 0 : kConsoleExitPipeFailed;
}

}  // namespace kiv
