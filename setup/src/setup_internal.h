// What the setup program's own files share beyond setup.h.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace kiv::setup {

bool is_elevated();
std::FILE* out_stream();
std::FILE* err_stream();
std::wstring file_name_of(const std::wstring& path);  // after the last backslash or slash
bool file_exists(const std::wstring& path);

// Before an upgrade replaces the programs: stops the service when it runs and waits for
// it to report stopped (about 30 s at most). `was_running` tells whether there was
// anything to stop; false with an error text when it did not stop.
bool stop_running_service(bool& was_running, std::wstring& error);
// Starts the service as it is defined now; false when it is not installed or will not start.
bool start_existing_service();

// Copies over `destination`; when Windows refuses because the file is in use (a loaded
// module, a running program), the old file is renamed aside to a unique name in its
// folder, its deletion is scheduled for the next restart, and the copy is made again.
bool replace_file(const std::wstring& source, const std::wstring& destination);

}  // namespace kiv::setup
