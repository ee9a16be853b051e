// The service host: the Windows service protocol and console mode around the pipe
// server. Both modes run the same server body; only the way they are started and
// stopped differs.
#pragma once

#include <windows.h>

#include "pipe_server.h"

#include "kiv/product.h"  // kServiceName

namespace kiv {

// Service-specific exit codes (with ERROR_SERVICE_SPECIFIC_ERROR) when the pipe server
// cannot start, so that the service's failure actions apply.
inline constexpr DWORD kExitPipeAccessList = 1;     // the pipe's access list could not be built
inline constexpr DWORD kExitPipeFirstInstance = 2;  // the pipe name is held, or no instance can be made
// Console mode's exit code for the same failures.
inline constexpr int kConsoleExitPipeFailed = 3;

// The service-specific exit code for a pipe server result; 0 for a normal stop.
DWORD pipe_server_exit_code(PipeServerResult result);

// Service mode: gives the thread to the service control manager until the service has
// stopped. Returns the program's exit code.
int run_service_dispatcher();
// Console mode: serves until Ctrl+C. Returns the program's exit code.
int run_console();

void WINAPI service_main(DWORD argc, LPWSTR* argv);
DWORD WINAPI service_control(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context);
BOOL WINAPI console_control(DWORD event);

}  // namespace kiv
