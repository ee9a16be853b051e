// The service host: the Windows service protocol and console mode around the pipe
// server. Both modes run the same server body; only the way they are started and
// stopped differs.
#pragma once

#include <windows.h>

namespace kiv {

inline constexpr wchar_t kServiceName[] = L"KivRdpAuthService";

extern SERVICE_STATUS_HANDLE g_serviceHandle;
extern SERVICE_STATUS g_serviceStatus;

// Makes g_stopEvent (manual reset, not signalled). Returns 0 or the Windows error code.
DWORD create_stop_event();
// Signals g_stopEvent if there is one; safe from any thread, also while it is closed.
void signal_stop();
// Closes g_stopEvent and clears it.
void close_stop_event();

// Service mode: gives the thread to the service control manager until the service has
// stopped. Returns the program's exit code.
int run_service_dispatcher();
// Console mode: serves until Ctrl+C. Returns the program's exit code.
int run_console();

void WINAPI service_main(DWORD argc, LPWSTR* argv);
DWORD WINAPI service_control(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
BOOL WINAPI console_control(DWORD event);

}  // namespace kiv
